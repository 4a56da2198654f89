#pragma once
// The values of the settings file that the bridge runs with, stored as the window stores
// them: one list of entries, names and kinds for the window and for the headless run.
#include <functional>
#include <string>

#include "serial/ComTypes.h"

class TJvAppXMLFileStorage;
class TJvFormStorage;

struct BridgeSettings {
    bool broadcast = false;        // "Als Broadcast"
    std::string host = "0.0.0.0";  // "IP Adresse"
    double udpPort = 1;            // "Port wählen"
    std::string port = "COM1";     // the serial port
    TBaudRate baudRate = br9600;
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

// The UDP port a stored value stands for, as the window's port field shows it: rounded and
// kept within 1..65000.
int UdpPortOf(double value);

// Reads the settings file with the window's loader (Brixel.xml beside the program, or the
// file named on the command line) and never writes it; `path` is set to the file read.
// Throws what made it unreadable or malformed, naming the file.
BridgeSettings ReadBridgeSettings(std::string& path);
// Writes `settings` as the window would save them into the settings file (the file named on
// the command line, or Brixel.xml beside the program); false when it cannot be written.
bool WriteBridgeSettings(const BridgeSettings& settings);
