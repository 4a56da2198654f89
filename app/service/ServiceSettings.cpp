#include "app/service/ServiceSettings.h"

#include "app/bridge/Bridge.h"
#include "framework/FileSystem.h"
#include "serial/ComTexts.h"
#include "udp/UdpSockUtil.h"

namespace {

// What each option stands in for in the file.
struct Override {
    SettingsEntry entry;
    const char* option;
    const char* entries;
};
constexpr Override kOverrides[] = {
    {SettingsEntry::Port, "--port", "cp_Port"},
    {SettingsEntry::BaudRate, "--baud", "cp_BaudRate"},
    {SettingsEntry::Host, "--to", "remotehost_Text and RemotePort_Value"},
    {SettingsEntry::Broadcast, "--broadcast", "asbroadcast_chk_Checked"},
};

bool Given(const BridgeOptions& o, SettingsEntry entry)
{
    switch (entry) {
    case SettingsEntry::Port: return bool(o.port);
    case SettingsEntry::BaudRate: return bool(o.baudRate);
    case SettingsEntry::Host:
    case SettingsEntry::UdpPort: return bool(o.host);
    case SettingsEntry::Broadcast: return o.broadcast;
    }
    return false;
}

// An address written in digits and dots: what it stands for never changes.
bool Numeric(const std::string& host)
{
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

ServiceSettings ComposeSettings(const CommandLine& line)
{
    const BridgeOptions& o = line.bridge;
    ServiceSettings result;
    if (!line.settingsFile.empty() || !o.port || !o.host) {
        try {
            result.file = line.settingsFile.empty() ? ProgramFolder() + "/Brixel.xml" : line.settingsFile;
        } catch (const std::exception& e) {
            throw SettingsRefused(e.what(), kExitConfig);
        }
        std::vector<SettingsEntry> given;
        for (const SettingsEntry entry : {SettingsEntry::Broadcast, SettingsEntry::Host, SettingsEntry::UdpPort,
                                          SettingsEntry::Port, SettingsEntry::BaudRate})
            if (Given(o, entry))
                given.push_back(entry);
        if (const std::string problem = StrictSettingsProblem(result.file, given); !problem.empty())
            throw SettingsRefused(problem + "; " + line.command +
                                      " --write-settings FILE --port PATH --baud RATE --to HOST:PORT writes one as "
                                      "expected",
                                  kExitConfig);
        try {
            result.bridge = ReadBridgeSettings(result.file);
        } catch (const std::exception& e) {
            throw SettingsRefused(e.what(), kExitConfig);
        }
        for (const Override& over : kOverrides)
            if (Given(o, over.entry))
                result.overrides.push_back(std::string(over.option) + " overrides " + over.entries);
    }
    BridgeSettings& s = result.bridge;
    if (o.port)
        s.port = *o.port;
    if (o.baudRate) {
        s.baudRate = *o.baudRate;
        s.customBaudRate = o.customBaudRate;
    }
    if (o.host) {
        s.host = *o.host;
        s.udpPort = *o.udpPort;
    }
    if (o.broadcast)
        s.broadcast = true;
    s.sourcePort = o.sourcePort.value_or(SourcePortOfTarget);
    if (o.packing)
        s.packing = *o.packing;
    s.returnFrom = o.returnFrom;
    return result;
}

std::string RefuseUnreachable(const ServiceSettings& settings, const CommandLine& line, bool atStart)
{
    const BridgeSettings& s = settings.bridge;
    int code = 0;
    const std::string problem = TBridge::TargetProblem(s, &code);
    if (problem.empty() || (atStart && LookupMayPass(code)))
        return problem;
    const std::string from = line.bridge.host ? std::string("--to") : "remotehost_Text of settings file \"" + settings.file + "\"";
    const std::string hint =
        Numeric(s.host) ? "0.0.0.0 and 255.255.255.255 take --broadcast (or asbroadcast_chk_Checked TRUE); else give "
                          "the receiver's address with --to HOST:PORT or in remotehost_Text"
        : LookupMayPass(code) ? "check the name servers (/etc/resolv.conf) and the network, or give the receiver's "
                                "IPv4 address with --to HOST:PORT or in remotehost_Text"
                              : "give a name this machine can look up, or the receiver's IPv4 address, with --to "
                                "HOST:PORT or in remotehost_Text";
    throw SettingsRefused("target refused (" + from + "): " + problem + "; " + hint, kExitConfig);
}

std::string WouldForwardLine(const BridgeSettings& s)
{
    const std::string udpPort = std::to_string(UdpPortOf(s.udpPort));
    const std::string target = s.broadcast ? "255.255.255.255:" + udpPort + " (broadcast)" : s.host + ":" + udpPort;
    const std::string from = s.sourcePort == SourcePortAuto       ? "a port the system picks"
                             : s.sourcePort == SourcePortOfTarget ? "port " + udpPort
                                                                  : "port " + std::to_string(s.sourcePort);
    const std::string rate = s.baudRate == brCustom ? std::to_string(s.customBaudRate) : BaudRateToStr(s.baudRate);
    const std::string packing = PackingText(s.packing);
    return "would forward " + s.port + " at " + rate + " Bd to " + target + " from " + from +
           (packing.empty() ? std::string() : ", packed by " + packing);
}

std::string OverridesText(const ServiceSettings& settings)
{
    std::string text;
    for (const std::string& over : settings.overrides)
        text += (text.empty() ? "" : ", ") + over;
    return text;
}
