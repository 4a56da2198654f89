#include "app/bridge/BridgeSettings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include "framework/AsciiText.h"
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

namespace {
// A missing file would read as the first-start defaults, which bridge nothing: throws what
// keeps it from being read, naming it.
void RequireReadable(const std::string& path)
{
    // Far beyond any file the window writes: one that is larger is refused before it is
    // parsed, so that a run never holds it in memory several times over.
    constexpr std::size_t kSettingsFileLimit = 1024 * 1024;
    try {
        if (!ReadFileContents(path, kSettingsFileLimit))
            throw Exception(SysErrorMessage(ENOENT));
    } catch (const Exception& e) {
        const std::string text = e.what();
        // The reader's own words name the file already; only the reason is kept.
        const std::size_t colon = text.rfind("\": ");
        throw Exception("Cannot read settings file \"" + path + "\": " +
                        (colon == std::string::npos ? text : text.substr(colon + 3)));
    }
}
}  // namespace

BridgeSettings ReadBridgeSettings(const std::string& path)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFilePath(path);
    RequireReadable(path);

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
    std::string why;
    return WriteBridgeSettings(settings, path, why, false);
}

bool WriteBridgeSettings(const BridgeSettings& settings, const std::string& path, std::string& why, bool refuseReadOnly)
{
    if (refuseReadOnly && IsReadOnlyFile(path)) {
        why = "settings file \"" + path + "\" is read-only (no write permission bit)";
        return false;
    }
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
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (!file->SaveError().empty()) {
        why = file->SaveError();
        return false;
    }
    if (!ReadFileContents(file->FullFileName())) {
        why = "settings file \"" + path + "\" is not there after writing it";
        return false;
    }
    return true;
}

namespace {
struct EntryRule {
    SettingsEntry entry;
    const char* element;
    const char* form;  // what the entry is to hold, as the message says it
};
constexpr EntryRule kEntryRules[] = {
    {SettingsEntry::Broadcast, "asbroadcast_chk_Checked", "TRUE or FALSE"},
    {SettingsEntry::Host, "remotehost_Text", "the target's IPv4 address or host name"},
    {SettingsEntry::UdpPort, "RemotePort_Value", "the UDP port 1 to 65000 as 20 hex digits (5000 is 000000000000409C0B40)"},
    {SettingsEntry::Port, "cp_Port", "the serial device's path, as /dev/ttyUSB0"},
    {SettingsEntry::BaudRate, "cp_BaudRate", "a rate's name from br110 to br256000, as br4800"},
};

std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// What the loader makes of a Boolean is only what it says for its words and numbers; any
// other text reads as False.
bool BooleanMeant(const std::string& text)
{
    std::string_view t = Trimmed(text);
    for (const char* word : {"TRUE", "YES", "Y", "FALSE", "NO", "N"})
        if (EqualsIgnoringAsciiCase(t, word))
            return true;
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    const auto number = WholeNumber<double>(t);
    return number && std::isfinite(*number);
}

// Whether the stored entry means what it says; `file` holds the file read once.
bool EntryMeant(TJvAppXMLFileStorage& file, const EntryRule& rule, const std::string& path, const std::string& text)
{
    switch (rule.entry) {
    case SettingsEntry::Broadcast: return BooleanMeant(text);
    case SettingsEntry::Host:
    case SettingsEntry::Port: return !Trimmed(text).empty();
    case SettingsEntry::UdpPort: {
        // Too few hex digits keep the default, given here as NaN; the field rounds and clamps.
        double value;
        try {
            value = file.ReadExtended(path, std::numeric_limits<double>::quiet_NaN());
        } catch (const Exception&) {
            return false;
        }
        return value >= 1 && value <= 65000 && value == std::floor(value);
    }
    case SettingsEntry::BaudRate:
        // brCustom runs at a rate the file does not hold.
        try {
            return file.ReadEnumeration(path, BaudRateNames, brCustom) > brCustom;
        } catch (const Exception&) {
            return false;
        }
    }
    return false;
}

// The value as the message shows it: UTF-8, and short enough for one line.
std::string Shown(const std::string& stored)
{
    std::string text = PortPathFromStored(stored);
    if (text.size() > 40) {
        std::size_t cut = 40;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "...";
    }
    return "\"" + text + "\"";
}
}  // namespace

const char* SettingsEntryElement(SettingsEntry entry)
{
    for (const EntryRule& rule : kEntryRules)
        if (rule.entry == entry)
            return rule.element;
    return "";
}

std::string StrictSettingsProblem(const std::string& path, const std::vector<SettingsEntry>& skip)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFilePath(path);
    SetSettingsFileOptions(*file);
    // One reading of the file for every entry.
    file->SetAutoReload(false);
    file->SetAutoFlush(false);
    file->SetFlushOnDestroy(false);
    const std::string named = "settings file \"" + path + "\"";
    try {
        RequireReadable(path);
        file->Reload();
    } catch (const std::exception& e) {
        return e.what();
    }
    // The same paths the form storage reads.
    TJvFormStorage form(nullptr);
    SetSettingsFormOptions(form);
    const std::string prefix = form.AppStoragePath();
    if (file->ValueStored(prefix + "FormVersion") && file->ReadInteger(prefix + "FormVersion", 0) < 0)
        return named + ": FormVersion holds " + Shown(file->ReadString(prefix + "FormVersion", "")) +
               ", which makes the window's loader read no entry at all; expected 0";
    for (const EntryRule& rule : kEntryRules) {
        if (std::find(skip.begin(), skip.end(), rule.entry) != skip.end())
            continue;
        const std::string at = prefix + rule.element;
        if (!file->ValueStored(at))
            return named + " has no " + rule.element + " entry; expected " + rule.form;
        const std::string text = file->ReadString(at, "");
        if (EntryMeant(*file, rule, at, text))
            continue;
        const std::string holds = Trimmed(text).empty() ? "holds nothing" : "holds " + Shown(text);
        return named + ": " + rule.element + " " + holds + ", expected " + rule.form;
    }
    return {};
}
