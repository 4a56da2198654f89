#pragma once
// Small ASCII text helpers the layers share: no locale, no Qt, header only (the fuzzers
// build the settings coding alone).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Uppercase hex digits, indexed by their value.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Appends `byte` as two uppercase hex digits.
inline void AppendHexByte(std::string& out, std::uint8_t byte)
{
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
}

// The value of a hex digit in either case; -1 for any other character.
constexpr int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An ASCII letter in lower case; every other byte as it is.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters: bytes of other encodings compare as they are.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

// The whole text as a number of type T, optionally in a base (integers only); nullopt
// for anything else, an empty text, a value out of range, blanks or a "+" included.
template <class T, class... Base>
std::optional<T> WholeNumber(std::string_view text, Base... base)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, base...);
    if (text.empty() || ec != std::errc() || stop != end)
        return std::nullopt;
    return value;
}
