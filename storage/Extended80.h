#pragma once
// The x87 80-bit extended format, coded with integer arithmetic so it works on any host.
#include <array>
#include <cstdint>

namespace storage::detail {

// Ten bytes, lowest address first: 64-bit significand with explicit integer bit,
// then 15-bit exponent (bias 16383) and the sign in the top bit.
using Extended80 = std::array<std::uint8_t, 10>;

// Exact: every double, denormals, infinities and NaN payloads included.
Extended80 EncodeExtended80(double value);
// Rounds to nearest, ties to even; beyond double's range gives infinity or zero.
// Invalid encodings (integer bit clear with a nonzero exponent) give NaN.
double DecodeExtended80(const Extended80& bytes);

}  // namespace storage::detail
