#pragma once
// The values of the settings file that the bridge runs with, stored as the window stores
// them: one list of entries, names and kinds for the window and for the headless run.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge/Packing.h"
#include "app/bridge/ReturnSource.h"
#include "serial/ComTypes.h"

class TJvAppXMLFileStorage;
class TJvFormStorage;

// What the bridge runs with. Texts are as the system uses them (the port's path in UTF-8);
// the file holds single-byte text, converted by the stored entries.
struct BridgeSettings {
    bool broadcast = false;        // "Als Broadcast"
    std::string host = "0.0.0.0";  // "IP Adresse"
    double udpPort = 1;            // "Port wählen", as stored; UdpPortOf gives the port used
    std::string port = "COM1";     // the serial port
    TBaudRate baudRate = br9600;
    // The rate in Bd when baudRate is brCustom (a rate outside the list); never stored.
    int customBaudRate = 0;
    // The local port of unicast datagrams, never stored in the file: SourcePortOfTarget (the
    // target's port, as the window sends), SourcePortAuto (the system's choice, so several
    // bridges can feed one receiver), or a port.
    int sourcePort = -1;
    // Where datagrams end; never stored (an option of the service).
    TPacking packing;
    // The senders whose datagrams to the bridge's local port are written to the device
    // (ParseReturnFrom); empty: the return path is off and the socket is not read. Never stored.
    std::vector<TReturnSource> returnFrom;
    bool operator==(const BridgeSettings&) const = default;
};

// Where the stored values come from and go to: the window's controls, or a BridgeSettings.
struct BridgeSettingsAccess {
    std::function<bool()> broadcast;
    std::function<void(bool)> setBroadcast;
    std::function<std::string()> host;
    std::function<void(const std::string&)> setHost;
    std::function<double()> udpPort;
    std::function<void(double)> setUdpPort;
    std::function<std::string()> port;
    std::function<void(const std::string&)> setPort;
    std::function<TBaudRate()> baudRate;
    std::function<void(TBaudRate)> setBaudRate;
};

// Registers the bridge's entries with `store`, in the order the file keeps them.
void AddBridgeStoredProps(TJvFormStorage& store, const BridgeSettingsAccess& access);
// Access to a BridgeSettings held elsewhere.
BridgeSettingsAccess AccessTo(BridgeSettings& settings);

// The storage options of the settings file, the same for every reader.
void SetSettingsFileOptions(TJvAppXMLFileStorage& file);
// The form storage's path and version check, the same for every reader.
void SetSettingsFormOptions(TJvFormStorage& form);

constexpr int SourcePortOfTarget = -1;
constexpr int SourcePortAuto = 0;

// The UDP port used when the port field holds no number.
constexpr int DefaultUdpPort = 12345;
// The UDP port a stored value stands for, as the window's port field shows it: rounded and
// kept within 1..65000.
std::uint16_t UdpPortOf(double value);
// The value the UDP port field's text stands for: its number, or DefaultUdpPort when it
// holds none. The one rule for the field: what is used is what is then shown and saved.
double UdpPortFieldValue(const std::string& text);

// The port's path as the settings file holds it: Latin-1 like every text of the file. A path
// Latin-1 cannot hold stays in UTF-8, as builds before this one wrote every path.
std::string PortPathToStored(const std::string& path);
// A stored path: bytes that are valid multi-byte UTF-8 (written by those builds) are taken as
// UTF-8, every other value as Latin-1.
std::string PortPathFromStored(const std::string& bytes);
// Whether the file can hold `path` in Latin-1.
bool PortPathStorable(const std::string& path);

// Reads the settings file at `path` with the window's loader and never writes it. Throws
// what made it unreadable or malformed, naming the file.
BridgeSettings ReadBridgeSettings(const std::string& path);
// Writes `settings` into the file at `path` as the window would save them; false when it
// cannot be written.
bool WriteBridgeSettings(const BridgeSettings& settings, const std::string& path);
// The same, with `why` saying in English, naming the file, what failed; with
// `refuseReadOnly` a file without any write bit, which a save skips silently, fails too.
bool WriteBridgeSettings(const BridgeSettings& settings, const std::string& path, std::string& why, bool refuseReadOnly);

// The entries of the file the bridge runs with.
enum class SettingsEntry { Broadcast, Host, UdpPort, Port, BaudRate };
// Its element in the file: "asbroadcast_chk_Checked", "remotehost_Text", "RemotePort_Value",
// "cp_Port", "cp_BaudRate".
const char* SettingsEntryElement(SettingsEntry entry);

// Why a run without the window must not use the file at `path`: it cannot be read, or an
// entry would not mean what it says to the window's loader, which skips it or keeps a
// default (a plain number where the 80-bit value belongs, a rate that is no name of the
// list, an empty value, a missing entry, a UDP port it would round or clamp, a FormVersion
// that stops every entry). One English line naming the file, the entry, what it holds and
// the form expected; empty when the file means what it says. Entries in `skip`, which the
// caller takes from elsewhere, are not looked at. The window's loader stays as it is.
std::string StrictSettingsProblem(const std::string& path, const std::vector<SettingsEntry>& skip = {});
