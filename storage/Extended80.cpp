#include "storage/Extended80.h"

#include <bit>
#include <limits>

namespace storage::detail {
namespace {

constexpr int kBias80 = 16383;
constexpr int kBias64 = 1023;
constexpr std::uint64_t kIntegerBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kFraction64 = (std::uint64_t{1} << 52) - 1;

Extended80 Pack(bool negative, unsigned exponent, std::uint64_t significand)
{
    Extended80 out{};
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(significand >> (8 * i));
    const unsigned top = (negative ? 0x8000u : 0u) | (exponent & 0x7FFFu);
    out[8] = static_cast<std::uint8_t>(top);
    out[9] = static_cast<std::uint8_t>(top >> 8);
    return out;
}

// v / 2^shift rounded to nearest, ties to even; shift >= 1.
std::uint64_t ShiftRound(std::uint64_t v, int shift)
{
    if (shift > 64)
        return 0;
    if (shift == 64)
        return v > kIntegerBit ? 1 : 0;
    const std::uint64_t q = v >> shift;
    const std::uint64_t rem = v & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}

}  // namespace

Extended80 EncodeExtended80(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = bits >> 63;
    const unsigned exponent = static_cast<unsigned>(bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & kFraction64;
    if (exponent == 0x7FF)  // infinity, or NaN keeping its payload
        return Pack(negative, 0x7FFF, kIntegerBit | (fraction << 11));
    if (exponent == 0) {
        if (fraction == 0)
            return Pack(negative, 0, 0);
        // A double denormal is a normal number in the wider exponent range.
        const int lead = 63 - std::countl_zero(fraction);
        return Pack(negative, static_cast<unsigned>(lead - 1074 + kBias80), fraction << (63 - lead));
    }
    return Pack(negative, static_cast<unsigned>(static_cast<int>(exponent) - kBias64 + kBias80),
                kIntegerBit | (fraction << 11));
}

double DecodeExtended80(const Extended80& bytes)
{
    std::uint64_t significand = 0;
    for (int i = 0; i < 8; ++i)
        significand |= std::uint64_t{bytes[i]} << (8 * i);
    const unsigned top = bytes[8] | (unsigned{bytes[9]} << 8);
    const std::uint64_t sign = std::uint64_t{top >> 15} << 63;
    const int exponent = static_cast<int>(top & 0x7FFF);

    // Without the integer bit only exponent 0 is a valid encoding; the FPU takes the
    // rest (unnormals, pseudo-infinities, pseudo-NaNs) as invalid operands.
    if (exponent != 0 && !(significand & kIntegerBit))
        return std::numeric_limits<double>::quiet_NaN();
    if (exponent == 0x7FFF) {
        const std::uint64_t payload = (significand & ~kIntegerBit) >> 11;
        if ((significand & ~kIntegerBit) == 0)
            return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52));
        // A payload lost in the narrowing still has to stay a NaN.
        const std::uint64_t nan = payload != 0 ? payload : std::uint64_t{1} << 51;
        return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) | nan);
    }
    if (significand == 0)
        return std::bit_cast<double>(sign);

    // value = significand * 2^scale; denormals (exponent 0) use the minimum exponent.
    const int scale = (exponent == 0 ? 1 : exponent) - kBias80 - 63;
    const int lead = 63 - std::countl_zero(significand);
    const int top2 = lead + scale;  // binary exponent of the leading bit
    if (top2 > kBias64)
        return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52));
    std::uint64_t bits;
    if (top2 >= 1 - kBias64) {
        const std::uint64_t q = lead > 52 ? ShiftRound(significand, lead - 52) : significand << (52 - lead);
        // Adding q (2^52 .. 2^53) carries a rounded-up significand into the exponent.
        bits = (static_cast<std::uint64_t>(top2 + kBias64 - 1) << 52) + q;
        if ((bits >> 52) >= 0x7FF)
            bits = std::uint64_t{0x7FF} << 52;
    } else {
        // Denormal result in units of 2^-1074; rounding up to 2^52 gives the smallest normal.
        const int shift = -1074 - scale;
        bits = shift > 0 ? ShiftRound(significand, shift) : significand << -shift;
    }
    return std::bit_cast<double>(sign | bits);
}

}  // namespace storage::detail
