// Any bytes as a stored value: entity decoding, the extended value and the other types.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/Exceptions.h"
#include "storage/Extended80.h"
#include "storage/ValueText.h"
#include "storage/XmlText.h"

using namespace storage::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = DecodeXmlText(input);
    if (decoded.size() > input.size())
        std::abort();
    const std::string encoded = EncodeXmlText(input);
    for (char c : encoded)
        if (static_cast<unsigned char>(c) >= 128 || c == '<' || c == '"')
            std::abort();
    if (DecodeXmlText(encoded) != input)
        std::abort();

    double value = 1.0;
    if (ExtendedFromText(input, value) == ExtendedText::Value && !std::isnan(value)) {
        // Doubles go through the 80-bit form unchanged.
        double back = 0;
        if (ExtendedFromText(ExtendedToText(value), back) != ExtendedText::Value ||
            std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(value))
            std::abort();
    }
    if (size >= 10) {
        Extended80 bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = data[i];
        const double v = DecodeExtended80(bytes);
        if (!std::isnan(v) && DecodeExtended80(EncodeExtended80(v)) != v)
            std::abort();
    }

    (void)IntegerFromText(input);
    (void)BooleanFromText(input, "TRUE, YES, Y", "FALSE, NO, N");
    try {
        (void)ElementPath(input, "_", "");
    } catch (const Exception&) {
    }
    return 0;
}
