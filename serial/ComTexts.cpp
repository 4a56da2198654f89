#include "serial/ComTexts.h"

#include <array>
#include <cstddef>

#include "framework/AsciiText.h"

namespace {

constexpr std::array<std::string_view, 16> kBaudRates = {
    "Custom", "110", "300", "600", "1200", "2400", "4800", "9600",
    "14400", "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
constexpr std::array<std::string_view, 3> kStopBits = {"1", "1.5", "2"};
constexpr std::array<std::string_view, 4> kDataBits = {"5", "6", "7", "8"};
constexpr std::array<std::string_view, 5> kParity = {"None", "Odd", "Even", "Mark", "Space"};
constexpr std::array<std::string_view, 4> kFlowControl = {"Hardware", "Software", "None", "Custom"};

template <class E, std::size_t N>
std::string ToStr(const std::array<std::string_view, N>& table, E value)
{
    const auto index = static_cast<std::size_t>(value);
    return index < N ? std::string(table[index]) : std::string();
}

template <class E, std::size_t N>
E FromStr(const std::array<std::string_view, N>& table, std::string_view text, E notFound)
{
    for (std::size_t i = 0; i < N; ++i)
        // Only ASCII letters fold: bytes of other encodings must compare as they are.
        if (EqualsIgnoringAsciiCase(text, table[i]))
            return static_cast<E>(i);
    return notFound;
}

}  // namespace

std::string BaudRateToStr(TBaudRate value) { return ToStr(kBaudRates, value); }
std::string StopBitsToStr(TStopBits value) { return ToStr(kStopBits, value); }
std::string DataBitsToStr(TDataBits value) { return ToStr(kDataBits, value); }
std::string ParityToStr(TParityBits value) { return ToStr(kParity, value); }
std::string FlowControlToStr(TFlowControl value) { return ToStr(kFlowControl, value); }

TBaudRate StrToBaudRate(std::string_view text) { return FromStr(kBaudRates, text, br9600); }
TStopBits StrToStopBits(std::string_view text) { return FromStr(kStopBits, text, sbOneStopBit); }
TDataBits StrToDataBits(std::string_view text) { return FromStr(kDataBits, text, dbEight); }
TParityBits StrToParity(std::string_view text) { return FromStr(kParity, text, prNone); }
TFlowControl StrToFlowControl(std::string_view text) { return FromStr(kFlowControl, text, fcCustom); }
