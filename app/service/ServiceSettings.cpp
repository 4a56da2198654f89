/*
 * Builds the settings of a run without a window and words what is wrong with them. ComposeSettings
 * layers three sources: the settings file lowest, BRIXEL_OPTIONS of its environment file over it,
 * the command line on top. RefuseUnusablePort and RefuseUnreachable then test the composed port
 * and target, which ComposeSettings leaves untested. Problems leave as SettingsRefused with one
 * line and an exit code. The remaining functions turn finished settings into text or options.
 */
#include "app/service/ServiceSettings.h"

#include "app/bridge/Bridge.h"
#include "app/service/EnvFile.h"
#include "app/service/ServiceHints.h"
#include "framework/FileSystem.h"
#include "framework/SysError.h"
#include "serial/ComPathWatch.h"
#include "serial/ComTexts.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

namespace {

// What each option stands in for in the file.
struct Override {
    SettingsEntry entry;
    const char* option;
    const char* entries;
};
// UdpPort has no row of its own: --to gives host and port together, so one line tells of both
// entries.
constexpr Override kOverrides[] = {
    {SettingsEntry::Port, "--port", "cp_Port"},
    {SettingsEntry::BaudRate, "--baud", "cp_BaudRate"},
    {SettingsEntry::Host, "--to", "remotehost_Text and RemotePort_Value"},
    {SettingsEntry::Broadcast, "--broadcast", "asbroadcast_chk_Checked"},
};

// Whether an option replaces the file's entry. ComposeSettings uses it twice, to leave such
// entries out of the strict check and to list the overrides. The UDP port counts as given with the
// host, since --to sets both.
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

// No environment file holds more: what is longer is no file of options.
constexpr std::size_t kEnvironmentFileLimit = 64 * 1024;

// The value of BRIXEL_OPTIONS in `envFile`; none when the file is not there or does not
// assign it.
std::optional<std::string> OptionsText(const std::string& envFile)
{
    std::optional<std::string> text;
    try {
        text = ReadFileContents(envFile, kEnvironmentFileLimit);
    } catch (const std::exception& e) {
        const std::string why = e.what();
        // The reason alone is kept, from behind the last quoted name, as the line already names
        // the file: `"/etc/x": Permission denied` gives `Permission denied`. A text without that
        // pattern is used whole.
        const std::size_t colon = why.rfind("\": ");
        throw SettingsRefused("Cannot read environment file \"" + envFile + "\": " +
                                  (colon == std::string::npos ? why : why.substr(colon + 3)),
                              kExitConfig);
    }
    if (!text)
        return std::nullopt;
    auto variables = ParseEnvironmentFile(*text);
    const auto options = variables.find("BRIXEL_OPTIONS");
    if (options == variables.end())
        return std::nullopt;
    return std::move(options->second);
}

// The options of BRIXEL_OPTIONS in `envFile`, checked as the command line's are; none when
// the file is not there.
BridgeOptions EnvironmentOptions(const std::string& envFile, const std::string& command)
{
    // No value ends here with default options; a value that is assigned but empty still goes
    // through the parser.
    const std::optional<std::string> options = OptionsText(envFile);
    if (!options)
        return {};
    // The program's name comes first, as in argv, so that the parser meets the options where it
    // expects them.
    std::vector<std::string> args{command};
    for (std::string& word : SplitWords(*options))
        args.push_back(std::move(word));
    const CommandLine parsed = ParseCommandLine(args, Program::Service);
    const std::string where = "BRIXEL_OPTIONS in \"" + envFile + "\": ";
    const std::string only =
        " belongs on the command line; this file takes the bridge's options only (--port, --baud, --to, --broadcast, "
        "--source-port, --packing, --return-from)";
    // An exit with a code other than 0 is the parser refusing an option. It is tested before the
    // plain exit below, which then can only be --help or --version.
    if (parsed.run == CommandLine::Run::Exit && parsed.exitCode != 0) {
        // The parser's first line, without the name it gives the service before it.
        std::string problem = parsed.err.substr(0, parsed.err.find('\n'));
        const std::string name = "brixeld: ";
        if (problem.compare(0, name.size(), name) == 0)
            problem.erase(0, name.size());
        throw SettingsRefused(where + problem, kExitUsage);
    }
    if (parsed.run == CommandLine::Run::Exit)
        throw SettingsRefused(where + "--help or --version" + only, kExitUsage);
    if (!parsed.settingsFile.empty())
        throw SettingsRefused(where + "--settings" + only, kExitUsage);
    // Anything but a headless run means an option that chose another command, which an environment
    // file may not do.
    if (parsed.run != CommandLine::Run::Headless)
        throw SettingsRefused(where + "--check-settings, --write-settings or --list-ports" + only, kExitUsage);
    return parsed.bridge;
}

// The command line's options over the environment file's.
BridgeOptions Over(const BridgeOptions& line, BridgeOptions options)
{
    // An option absent from the command line leaves the environment file's value standing.
    if (line.port)
        options.port = line.port;
    // Rate and custom rate move as a pair: a custom rate left from the environment file must not
    // stay beside a rate from the command line.
    if (line.baudRate) {
        options.baudRate = line.baudRate;
        options.customBaudRate = line.customBaudRate;
    }
    // Host and port come from one --to, so they too are replaced together.
    if (line.host) {
        options.host = line.host;
        options.udpPort = line.udpPort;
    }
    // Broadcast is a plain flag: either side can set it, and the command line cannot take it back.
    options.broadcast = options.broadcast || line.broadcast;
    if (line.sourcePort)
        options.sourcePort = line.sourcePort;
    if (line.packing)
        options.packing = line.packing;
    // The command line's list replaces the other one, it does not add to it: A on the line and B,
    // C in the file leave only A.
    if (!line.returnFrom.empty())
        options.returnFrom = line.returnFrom;
    return options;
}

}  // namespace

ServiceSettings ComposeSettings(const CommandLine& line)
{
    ServiceSettings result;
    result.options = line.bridge;
    // A reference, not a copy: it must see the merged options that are assigned to result.options
    // below.
    const BridgeOptions& o = result.options;
    // With both --port and --to and no --settings, neither the settings file nor its environment
    // file is read, and result.file stays empty.
    if (!line.settingsFile.empty() || !line.bridge.port || !line.bridge.host) {
        try {
            result.file = line.settingsFile.empty() ? ProgramFolder() + "/Brixel.xml" : line.settingsFile;
        } catch (const std::exception& e) {
            throw SettingsRefused(e.what(), kExitConfig);
        }
        // Also for --write-settings: a copy of the file is a copy of the bridge it runs.
        result.options = Over(line.bridge, EnvironmentOptions(EnvironmentFileOf(result.file), line.command));
        // Entries that options replace are exempt from the strict check, so a bad cp_Port in the
        // file does not stop a run given --port.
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
        // Uses the merged options, so an override from BRIXEL_OPTIONS is listed like one from the
        // command line.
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
    // udpPort is read without a test: whoever sets the host option must set the port option with
    // it.
    if (o.host) {
        s.host = *o.host;
        s.udpPort = *o.udpPort;
    }
    // Options can only switch broadcast on; a TRUE in the file stays when --broadcast is missing.
    if (o.broadcast)
        s.broadcast = true;
    // Source port and return senders are taken from the options alone, whatever the bridge
    // settings held before; without --source-port the source port follows the target's.
    s.sourcePort = o.sourcePort.value_or(SourcePortOfTarget);
    if (o.packing)
        s.packing = *o.packing;
    s.returnFrom = o.returnFrom;
    return result;
}

// Option and value are separate elements, as in an argument list: a custom rate of 12345 gives
// "--baud", "12345".
std::vector<std::string> UnstoredOptions(const BridgeSettings& s)
{
    std::vector<std::string> options;
    if (s.baudRate == brCustom)
        options.insert(options.end(), {"--baud", std::to_string(s.customBaudRate)});
    if (s.sourcePort != SourcePortOfTarget)
        options.insert(options.end(),
                       {"--source-port", s.sourcePort == SourcePortAuto ? "auto" : std::to_string(s.sourcePort)});
    if (s.packing.mode != TPacking::Mode::Reads)
        options.insert(options.end(), {"--packing", PackingText(s.packing)});
    for (const TReturnSource& source : s.returnFrom)
        options.insert(options.end(), {"--return-from", source.Text()});
    return options;
}

bool SetsBridgeOptions(const std::string& envFile)
{
    try {
        return OptionsText(envFile).has_value();
    } catch (const SettingsRefused&) {
        return false;
    }
}

void RefuseUnusablePort(const ServiceSettings& settings)
{
    const std::string& port = settings.bridge.port;
    const int code = ComPortAccessError(port);
    if (code == 0)
        return;
    // Built only to have the code classified by Failure(); it is not thrown.
    const EComPort error(CError_OpenFailed, code);
    // Names the place to correct: the option when one gave the port, else the file's entry.
    const std::string path = ShownPath(ComPortDevicePath(port)) + " (" +
                             (settings.options.port ? std::string("--port") : "cp_Port of settings file \"" + settings.file + "\"") + ")";
    const std::string hint = "; give the serial device's path (--list-ports names them) with --port or in cp_Port";
    switch (error.Failure()) {
    case TComFailure::NotTerminal:
        throw SettingsRefused(path + " is not a terminal (" + SysErrorNamed(code) + ")" + hint, kExitConfig);
    case TComFailure::BadPath:
        throw SettingsRefused("the port path " + path + " is longer than the system takes (" + SysErrorNamed(code) + ")" +
                                  hint,
                              kExitConfig);
    // Other failures are no reason to refuse the settings, and the function returns as if the port
    // were usable.
    default: return;
    }
}

std::string RefuseUnreachable(const ServiceSettings& settings, bool atStart)
{
    const BridgeSettings& s = settings.bridge;
    int code = 0;
    const std::string problem = TBridge::TargetProblem(s, &code);
    // An empty result means the target is accepted. At a start a lookup that may still succeed is
    // returned instead of thrown, so the caller must look at the text to know that it has to wait.
    if (problem.empty() || (atStart && LookupMayPass(code)))
        return problem;
    const std::string from = settings.options.host ? std::string("--to") : "remotehost_Text of settings file \"" + settings.file + "\"";
    // Digits and dots need no lookup, so the advice there is about the address itself; for a name
    // it depends on whether the lookup may succeed later.
    const std::string hint =
        Numeric(s.host) ? "0.0.0.0 and 255.255.255.255 take --broadcast (or asbroadcast_chk_Checked TRUE); else give "
                          "the receiver's address with --to HOST:PORT or in remotehost_Text"
        : LookupMayPass(code) ? "check the name servers (/etc/resolv.conf) and the network, or give the receiver's "
                                "IPv4 address with --to HOST:PORT or in remotehost_Text"
                              : "give a name this machine can look up, or the receiver's IPv4 address, with --to "
                                "HOST:PORT or in remotehost_Text";
    // A lookup's text says what happened; the UDP component's is said as the system's error.
    const std::string why = code >= udp::WSAHOST_NOT_FOUND
                                ? problem
                                : "no datagram can be sent to " + s.host + " (" + SocketErrorNamed(code) + ")";
    throw SettingsRefused("target refused (" + from + "): " + why + "; " + hint, kExitConfig);
}

std::string WouldForwardLine(const BridgeSettings& s)
{
    const std::string udpPort = std::to_string(UdpPortOf(s.udpPort));
    // With broadcast on, the host is left out of the line even when one is set.
    const std::string target = s.broadcast ? "255.255.255.255:" + udpPort + " (broadcast)" : s.host + ":" + udpPort;
    const int source = TBridge::SourcePortFor(s);
    // SourcePortFor has the last word on the port. When it answers auto though the settings did
    // not ask for it, the line gives the reason: the target is on this machine.
    const std::string from = source != SourcePortAuto ? "port " + std::to_string(source)
                             : s.sourcePort == SourcePortAuto
                                 ? "a port the system picks"
                                 : "a port the system picks (the target is on this machine)";
    const std::string rate = s.baudRate == brCustom ? std::to_string(s.customBaudRate) : BaudRateToStr(s.baudRate);
    const std::string packing = PackingText(s.packing);
    return "would forward " + s.port + " at " + rate + " Bd to " + target + " from " + from +
           (packing.empty() ? std::string() : ", packed by " + packing) +
           (s.returnFrom.empty() ? std::string() : ", return path from " + ReturnSourcesText(s.returnFrom));
}

std::string OverridesText(const ServiceSettings& settings)
{
    std::string text;
    for (const std::string& over : settings.overrides)
        text += (text.empty() ? "" : ", ") + over;
    return text;
}
