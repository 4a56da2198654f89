#include "app/bridge/BridgeSettings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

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
        "cp.Port", K::Text, [a] { return V(a.port()); }, [a](const V& v) { a.setPort(std::get<std::string>(v)); });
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

int UdpPortOf(double value)
{
    if (std::isnan(value))
        return 1;
    return int(std::clamp(std::round(value), 1.0, 65000.0));
}

BridgeSettings ReadBridgeSettings(std::string& path)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFileName("Brixel.xml");
    path = file->FullFileName();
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

bool WriteBridgeSettings(const BridgeSettings& settings)
{
    TComponent root(nullptr);
    auto* file = new TJvAppXMLFileStorage(&root);
    file->SetFileName("Brixel.xml");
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
    return ReadFileContents(file->FullFileName()).has_value();
}
