/*
 * Converts between the text in the settings file and typed values, and turns backslash-separated
 * paths into checked XML element names. Text that cannot be read as a value is reported by an
 * empty optional, a status or false, leaving the caller to choose a default or an exception; a bad
 * element name throws here. Floating-point values are written as the hex bytes of the 80-bit form,
 * while the reader also takes decimal text.
 */
#include "storage/ValueText.h"

#include <cmath>

#include "framework/AsciiText.h"
#include "framework/Exceptions.h"
#include "storage/Extended80.h"

namespace storage::detail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\v' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with optional "+" or "-" and surrounding blanks.
template <class T>
std::optional<T> NumberFromText(std::string_view text)
{
    text = TrimBlanks(text);
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    return WholeNumber<T>(text);
}

// Calls `word` for each comma-separated, trimmed word.
template <class F>
bool AnyWord(std::string_view words, F word)
{
    // An empty list or a stray comma still calls `word` with empty text, so the callback has to
    // reject that itself.
    while (true) {
        // As a length, npos takes the whole rest, so the last word needs no special case. The npos
        // test must precede remove_prefix: npos + 1 is 0, and the loop would never end.
        const std::size_t comma = words.find(',');
        if (word(TrimBlanks(words.substr(0, comma))))
            return true;
        if (comma == std::string_view::npos)
            return false;
        words.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<int> IntegerFromText(std::string_view text) { return NumberFromText<int>(text); }

bool BooleanFromText(std::string_view text, std::string_view trueWords, std::string_view falseWords)
{
    text = TrimBlanks(text);
    auto is = [&](std::string_view w) { return !w.empty() && EqualsIgnoringAsciiCase(w, text); };
    // True words are searched first, so a word in both lists counts as true. Numbers are tried
    // only after both lists.
    if (AnyWord(trueWords, is))
        return true;
    if (AnyWord(falseWords, is))
        return false;
    const auto number = NumberFromText<double>(text);
    return number && !std::isnan(*number) && *number != 0;
}

std::string FirstWord(std::string_view words)
{
    return std::string(TrimBlanks(words.substr(0, words.find(','))));
}

std::string ExtendedToText(double value)
{
    std::string text;
    for (std::uint8_t b : EncodeExtended80(value))
        AppendHexByte(text, b);
    return text;
}

ExtendedText ExtendedFromText(std::string_view text, double& value)
{
    // Hex is decided before decimal: "12" is all hex digits, so it is a too-short extended value
    // and not twelve, while "1.5" is read as a decimal. Empty text passes as hex and ends in
    // KeepOld.
    bool allHex = true;
    for (char c : text)
        allHex = allHex && HexDigitValue(c) >= 0;
    if (!allHex) {
        const auto number = NumberFromText<double>(text);
        if (!number)
            return ExtendedText::Invalid;
        value = *number;
        return ExtendedText::Value;
    }
    // More than 10 bytes is not an extended value either: the old value stays.
    if ((text.size() + 1) / 2 != 10)
        return ExtendedText::KeepOld;
    Extended80 bytes{};
    // Both 19 and 20 digits give ten bytes. With 19, the first byte has a zero high digit and
    // takes text[0] as its low one, and the next takes text[1] and text[2]; with 20, the next
    // takes text[2] and text[3].
    const std::size_t odd = text.size() % 2;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = (i == 0 && odd) ? 0 : HexDigitValue(text[2 * i - odd]);
        const int lo = HexDigitValue(text[2 * i + 1 - odd]);
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    value = DecodeExtended80(bytes);
    return ExtendedText::Value;
}

std::optional<int> EnumerationFromText(std::string_view text, std::span<const char* const> names)
{
    const std::string_view trimmed = TrimBlanks(text);
    // Names are tried before ordinals. For "Low" and "High", both "high" and "1" give 1, and "2"
    // gives nothing.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualsIgnoringAsciiCase(trimmed, names[i]))
            return static_cast<int>(i);
    const auto ordinal = IntegerFromText(trimmed);
    if (ordinal && *ordinal >= 0 && static_cast<std::size_t>(*ordinal) < names.size())
        return ordinal;
    return std::nullopt;
}

std::vector<std::string> ElementPath(std::string_view path, std::string_view invalid, std::string_view whiteSpace)
{
    std::vector<std::string> names;
    std::string name;
    // Empty pieces are skipped, so leading, doubled or trailing backslashes add no names. The
    // first character is tested after replacement: with "_" as the replacement "#x" becomes "_x"
    // and passes, while "1x" throws.
    auto finish = [&] {
        if (name.empty())
            return;
        // Our own writer would otherwise produce a file that cannot be read back.
        if (!IsLetter(name[0]) && name[0] != '_' && name[0] != ':')
            throw Exception("Invalid XML element name \"" + name + "\" in path \"" + std::string(path) + "\"");
        names.push_back(std::move(name));
        // A moved-from string has an unspecified value, so it is emptied before the next name is
        // gathered.
        name.clear();
    };
    for (char c : path) {
        if (c == '\\') {
            finish();
        } else if (IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_') {
            name += c;
        } else if (IsSpace(c)) {
            if (whiteSpace.empty())
                throw Exception("Invalid XML element name: white space in path \"" + std::string(path) + "\"");
            name += whiteSpace;
        } else {
            // Applied per byte, so a two-byte UTF-8 letter yields the replacement twice.
            name += invalid;
        }
    }
    finish();
    return names;
}

}  // namespace storage::detail
