#include "app/bridge/ReturnSource.h"

namespace {

constexpr const char* kForm = "ADDR or ADDR/PREFIX, e.g. 192.168.1.20 or 192.168.1.0/24, or any";

std::uint32_t Mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

std::string Dotted(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Decimal digits without a sign or a leading zero (which some parsers read as octal), at most
// `maxDigits`; false for anything else.
bool Number(const std::string& text, std::size_t maxDigits, unsigned& value)
{
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

bool Address(const std::string& text, std::uint32_t& address)
{
    address = 0;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? text.find('.', at) : text.size();
        if (dot == std::string::npos)
            return false;
        unsigned part = 0;
        if (!Number(text.substr(at, dot - at), 3, part) || part > 255)
            return false;
        address = address << 8 | part;
        at = dot + 1;
    }
    return true;
}

// The text as shown in a message: cut short, control characters replaced.
std::string Shown(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, 64))
        shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return "\"" + shown + (text.size() > 64 ? "...\"" : "\"");
}

}  // namespace

bool TReturnSource::Contains(std::uint32_t a) const { return (a & Mask(prefix)) == address; }

std::string TReturnSource::Text() const
{
    if (prefix == 0)
        return "any";
    // Appended piece by piece: "/" + text trips a false -Wrestrict of GCC 12 at -O3.
    std::string text = Dotted(address);
    if (prefix != 32)
        text.append(1, '/').append(std::to_string(prefix));
    return text;
}

bool ParseReturnFrom(const std::string& text, TReturnSource& out, std::string& problem)
{
    if (text == "any") {
        out = {0, 0};
        return true;
    }
    const std::size_t slash = text.find('/');
    std::uint32_t address = 0;
    if (!Address(text.substr(0, slash), address)) {
        problem = Shown(text) + " is no return source (" + kForm + ")";
        return false;
    }
    unsigned prefix = 32;
    if (slash != std::string::npos && (!Number(text.substr(slash + 1), 2, prefix) || prefix > 32)) {
        problem = Shown(text) + ": the prefix length after / must be 0 to 32";
        return false;
    }
    // Allowing every sender is a choice of its own: it must be written as one.
    if (prefix == 0) {
        problem = Shown(text) + " would let every sender write to the device: write any if that is meant";
        return false;
    }
    if (address == 0 && prefix == 32) {
        problem = Shown(text) + ": no datagram comes from 0.0.0.0";
        return false;
    }
    // A typo in the prefix must not quietly allow a far larger network.
    if ((address & ~Mask(int(prefix))) != 0) {
        problem = Shown(text) + ": the address has bits set past the prefix; the network is " +
                  Dotted(address & Mask(int(prefix))) + "/" + std::to_string(prefix);
        return false;
    }
    out = {address, int(prefix)};
    return true;
}

bool ReturnAllowed(const std::vector<TReturnSource>& sources, std::uint32_t address)
{
    for (const TReturnSource& s : sources)
        if (s.Contains(address))
            return true;
    return false;
}

std::string ReturnSourcesText(const std::vector<TReturnSource>& sources)
{
    std::string text;
    for (const TReturnSource& s : sources)
        text += (text.empty() ? "" : ", ") + s.Text();
    return text;
}
