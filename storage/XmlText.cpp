#include "storage/XmlText.h"

#include <array>
#include <optional>

#include "framework/AsciiText.h"

namespace storage::detail {
namespace {

struct Entity {
    std::string_view name;
    char byte;
};
constexpr std::array<Entity, 5> kEntities{{{"quot", '"'}, {"amp", '&'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}}};

bool IsReferenceChar(char c)
{
    return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The byte named by the reference body between "&" and ";", if it names one.
std::optional<char> Reference(std::string_view body)
{
    if (body.size() >= 2 && body[0] == '#') {
        int base = 10;
        std::string_view digits = body.substr(1);
        if (digits[0] == 'x' || digits[0] == 'X') {
            base = 16;
            digits.remove_prefix(1);
        }
        const auto value = WholeNumber<unsigned>(digits, base);
        if (!value || *value > 255)  // not a single byte: left as written
            return std::nullopt;
        return static_cast<char>(*value);
    }
    for (const Entity& e : kEntities)
        if (EqualsIgnoringAsciiCase(body, e.name))
            return e.byte;
    return std::nullopt;
}

}  // namespace

std::string EncodeXmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // Control bytes too: raw CR, LF or NUL would not survive the parser unchanged.
            if (byte >= 128 || byte < 32) {
                out += "&#x";
                AppendHexByte(out, byte);
                out += ';';
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string DecodeXmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            // A reference body holds only letters, digits and "#": the scan stops at the
            // next other character, so every byte is looked at a bounded number of times.
            std::size_t end = 0;
            while (i + 1 + end < text.size() && IsReferenceChar(text[i + 1 + end]))
                ++end;
            if (i + 1 + end < text.size() && text[i + 1 + end] == ';') {
                if (auto byte = Reference(text.substr(i + 1, end))) {
                    out += *byte;
                    i += end + 2;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace storage::detail
