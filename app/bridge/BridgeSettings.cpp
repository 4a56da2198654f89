#include "app/bridge/BridgeSettings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include "framework/Exceptions.h"
#include "framework/FileSystem.h"
#include "framework/SysError.h"
#include "serial/ComTexts.h"
#include "storage/JvAppXMLFileStorage.h"
#include "storage/JvFormStorage.h"

void AddBridgeStoredProps(TJvFormStorage& store, const BridgeSettingsAccess& a)
{
    using K = TStoredPropKind;
    using V = TStoredPropValue;
    store.AddStoredProp(
        "asbroadcast_chk.Checked", K::Boolean, [a] { return V(a.broadcast()); },
        [a](const V& v) { a.setBroadcast(std::get<bool>(v)); });
    store.AddStoredProp(
        "remotehost.Text", K::Text, [a] { return V(a.host()); },
        [a](const V& v) { a.setHost(std::get<std::string>(v)); });
    store.AddStoredProp(
        "RemotePort.Value", K::Extended, [a] { return V(a.udpPort()); },
        [a](const V& v) { a.setUdpPort(std::get<double>(v)); });
    store.AddStoredProp(
        "cp.Port", K::Text, [a] { return V(PortPathToStored(a.port())); },
        [a](const V& v) { a.setPort(PortPathFromStored(std::get<std::string>(v))); });
    store.AddStoredProp(
        "cp.BaudRate", K::Enumeration, [a] { return V(int(a.baudRate())); },
        [a](const V& v) {
            const int ordinal = std::get<int>(v);
            if (ordinal < brCustom || ordinal > br256000)
                throw Exception("Invalid baud rate");
            a.setBaudRate(TBaudRate(ordinal));
        },
        BaudRateNames);
}

BridgeSettingsAccess AccessTo(BridgeSettings& s)
{
    return {[&s] { return s.broadcast; }, [&s](bool v) { s.broadcast = v; },
            [&s] { return s.host; },      [&s](const std::string& v) { s.host = v; },
            [&s] { return s.udpPort; },   [&s](double v) { s.udpPort = v; },
            [&s] { return s.port; },      [&s](const std::string& v) { s.port = v; },
            [&s] { return s.baudRate; },  [&s](TBaudRate v) { s.baudRate = v; }};
}

void SetSettingsFileOptions(TJvAppXMLFileStorage& file)
{
    file.SetRootNodeName("Configuration");
    TJvAppXMLStorageOptions& options = file.StorageOptions();
    options.BooleanStringTrueValues = "TRUE, YES, Y";
    options.BooleanStringFalseValues = "FALSE, NO, N";
    options.InvalidCharReplacement.assign(1, '_');  // a literal here trips a false -Wrestrict in GCC 12
    options.WhiteSpaceReplacement = "";
}

void SetSettingsFormOptions(TJvFormStorage& form)
{
    form.SetAppStoragePath("mainfrm\\");
    form.SetVersion(0);
    form.SetVersionCheck(TJvFormPlacementVersionCheck::fpvcCheckGreaterEqual);
}

std::uint16_t UdpPortOf(double value)
{
    if (std::isnan(value))
        return 1;
    return std::uint16_t(std::clamp(std::round(value), 1.0, 65000.0));
}

double UdpPortFieldValue(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return DefaultUdpPort;
    // Digits only: a number too long for any port is simply the largest.
    return text.size() > 9 ? 1e9 : std::stod(text);
}

namespace {
// The length of the UTF-8 sequence at `at`, 0 when none starts there.
std::size_t Utf8Sequence(const std::string& s, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > s.size() || (length == 2 && lead < 0xC2))
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// The code points of valid UTF-8 `s`, or nothing.
std::optional<std::u32string> DecodeUtf8(const std::string& s)
{
    std::u32string out;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t n = Utf8Sequence(s, at);
        if (n == 0)
            return std::nullopt;
        const auto byte = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(s[at + i])); };
        char32_t c = n == 1 ? byte(0) : n == 2 ? byte(0) & 0x1F : n == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
        for (std::size_t i = 1; i < n; ++i)
            c = (c << 6) | (byte(i) & 0x3F);
        out += c;
        at += n;
    }
    return out;
}
}  // namespace

bool PortPathStorable(const std::string& path)
{
    const auto points = DecodeUtf8(path);
    return points && std::all_of(points->begin(), points->end(), [](char32_t c) { return c < 0x100; });
}

std::string PortPathToStored(const std::string& path)
{
    if (!PortPathStorable(path))
        return path;
    const std::u32string points = *DecodeUtf8(path);
    std::string bytes;
    for (char32_t c : points)
        bytes += char(static_cast<unsigned char>(c));
    return bytes;
}

std::string PortPathFromStored(const std::string& bytes)
{
    const bool multiByte = std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (multiByte && DecodeUtf8(bytes))
        return bytes;
    std::string path;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            path += c;
        } else {
            path += char(0xC0 | (b >> 6));
            path += char(0x80 | (b & 0x3F));
        }
    }
    return path;
}

BridgeSettings ReadBridgeSettings(const std::string& path)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFilePath(path);
    // A missing file would read as the first-start defaults, which bridge nothing.
    try {
        if (!ReadFileContents(path))
            throw Exception(SysErrorMessage(ENOENT));
    } catch (const Exception& e) {
        const std::string text = e.what();
        // The reader's own words name the file already; only the reason is kept.
        const std::size_t colon = text.rfind("\": ");
        throw Exception("Cannot read settings file \"" + path + "\": " +
                        (colon == std::string::npos ? text : text.substr(colon + 3)));
    }

    SetSettingsFileOptions(*file);
    file->SetAutoFlush(false);
    file->SetFlushOnDestroy(false);
    auto* form = new TJvFormStorage(&root);
    SetSettingsFormOptions(*form);
    form->SetAppStorage(file);
    BridgeSettings settings;
    AddBridgeStoredProps(*form, AccessTo(settings));
    // A malformed file throws here, naming the file and the fault.
    file->Reload();
    form->RestoreFormPlacement();
    root.DestroyComponents();
    return settings;
}

bool WriteBridgeSettings(const BridgeSettings& settings, const std::string& path)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFilePath(path);
    SetSettingsFileOptions(*file);
    file->SetAutoFlush(true);
    file->SetFlushOnDestroy(false);
    auto* form = new TJvFormStorage(&root);
    SetSettingsFormOptions(*form);
    form->SetAppStorage(file);
    BridgeSettings copy = settings;
    AddBridgeStoredProps(*form, AccessTo(copy));
    try {
        file->Reload();
        form->SaveFormPlacement();
    } catch (const std::exception&) {
        return false;
    }
    return file->SaveError().empty() && ReadFileContents(file->FullFileName()).has_value();
}
