/*
 * Holds the table that drives the command line: each row gives an option's name, help and role
 * and, where a value is to be kept, the function that checks and stores it. ParseCommandLine calls
 * these functions through the row's pointer, one option after another in table order, all on the
 * same CommandLine. A function returns an empty string on success; a problem text ends the parse,
 * and the half-filled CommandLine is dropped. Values are judged by their form alone: no port is
 * opened and no name looked up.
 */
#include "app/CommandLineOptions.h"

#include <optional>

namespace {

using Option = CommandLineOption;
using Run = CommandLine::Run;

// "4800" or "br4800" (in any case): a rate of the list; brCustom is none.
std::optional<TBaudRate> RateOf(const std::string& text)
{
    std::string digits = text;
    // "BR4800" becomes "4800"; a bare "br" is too short to be cut and matches no rate.
    if (digits.size() > 2 && (digits[0] == 'b' || digits[0] == 'B') && (digits[1] == 'r' || digits[1] == 'R'))
        digits.erase(0, 2);
    // Needs the rates from br110 to br256000 to be consecutive and to index BaudRateNames, whose
    // entries carry two characters before the digits. The texts are compared, not the numbers, so
    // "04800" finds nothing here and SetBaud takes it as a custom rate of 4800.
    for (int rate = br110; rate <= br256000; ++rate)
        if (digits == BaudRateNames[rate] + 2)
            return TBaudRate(rate);
    return std::nullopt;
}

std::string RateList()
{
    // Built from the same range as RateOf searches, so the message in SetBaud lists exactly the
    // rates found there.
    std::string list;
    for (int rate = br110; rate <= br256000; ++rate)
        list += std::string(rate == br110 ? "" : ", ") + (BaudRateNames[rate] + 2);
    return list;
}

// Digits only, within `low`..`high`.
std::optional<int> NumberIn(const std::string& text, int low, int high)
{
    // Five digits at most keep std::stoi from overflowing, and the digit test keeps out signs and
    // blanks, which it would accept. "00080" is 80, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

std::string SetSettingsFile(CommandLine& line, const std::string& file)
{
    line.settingsFile = file;
    // Refusing the empty name lets ParseCommandLine read a non-empty settingsFile as "the option
    // was given".
    return file.empty() ? "the settings file name is empty." : "";
}

// An action wins over --headless, whichever comes first.
std::string SetHeadless(CommandLine& line, const std::string&)
{
    // Only the default run is replaced. The actions' rows stand below this one and overwrite
    // Headless in their turn.
    if (line.run == Run::Window)
        line.run = Run::Headless;
    return {};
}

std::string SetPort(CommandLine& line, const std::string& path)
{
    line.bridge.port = path;
    return path.empty() ? "the port path is empty." : "";
}

std::string SetBaud(CommandLine& line, const std::string& rate)
{
    BridgeOptions& bridge = line.bridge;
    // "460800" is not in the list, so it ends as brCustom with customBaudRate 460800. "0",
    // "br460800" and anything above eight digits stay without a rate and are reported; the length
    // limit keeps std::stoi within an int.
    bridge.baudRate = RateOf(rate);
    // A rate outside the list runs as the port's custom rate; whether the device takes it
    // is the device's to say at the open.
    if (!bridge.baudRate && !rate.empty() && rate.size() <= 8 && rate.find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(rate) > 0) {
        bridge.baudRate = brCustom;
        bridge.customBaudRate = std::stoi(rate);
    }
    if (!bridge.baudRate)
        return "--baud " + rate + ": neither a rate in Bd nor one of the list (" + RateList() + ").";
    return {};
}

std::string SetTarget(CommandLine& line, const std::string& target)
{
    // The last colon divides host and port: "boat:4800" gives "boat" and 4800, and "a:b:80" gives
    // the host "a:b".
    const std::size_t colon = target.rfind(':');
    // npos has to be caught before substr: npos + 1 wraps to 0, and a plain "4800" would then be
    // read as the port.
    const std::optional<int> number =
        colon == std::string::npos ? std::nullopt : NumberIn(target.substr(colon + 1), 1, 65000);
    if (colon == std::string::npos || colon == 0 || !number)
        return "--to " + target + ": expected HOST:PORT, the port 1 to 65000.";
    // Host and port are stored together, after both have passed, so neither is ever set without
    // the other.
    line.bridge.host = target.substr(0, colon);
    line.bridge.udpPort = std::uint16_t(*number);
    return {};
}

std::string SetBroadcast(CommandLine& line, const std::string&)
{
    line.bridge.broadcast = true;
    return {};
}

std::string SetSourcePort(CommandLine& line, const std::string& value)
{
    // 0 stands for auto and cannot come from a number, since NumberIn starts at 1 here: a typed
    // "0" is refused, and so is "Auto".
    line.bridge.sourcePort = value == "auto" ? std::optional<int>(0) : NumberIn(value, 1, 65535);
    return line.bridge.sourcePort ? "" : "--source-port " + value + ": expected a port 1 to 65535, or auto.";
}

std::string SetPacking(CommandLine& line, const std::string& value)
{
    TPacking packing;
    std::string problem;
    // The problem text goes out as ParsePacking wrote it, without the option's name in front.
    if (!ParsePacking(value, packing, problem))
        return problem;
    line.bridge.packing = packing;
    return {};
}

std::string AddReturnSource(CommandLine& line, const std::string& value)
{
    TReturnSource source;
    std::string problem;
    if (!ParseReturnFrom(value, source, problem))
        return "--return-from " + value + ": " + problem;
    // Appends, because its row has each set: the function runs once per value, in the order given.
    line.bridge.returnFrom.push_back(source);
    return {};
}

std::string SetWriteFile(CommandLine& line, const std::string& file)
{
    line.writeFile = file;
    line.run = Run::WriteSettings;
    return file.empty() ? "the file name after --write-settings is empty." : "";
}

template <Run run>
std::string SetRun(CommandLine& line, const std::string&)
{
    // The run is a template argument because Store is a plain function pointer, which could not
    // carry it as a captured value.
    line.run = run;
    return {};
}

// What QGuiApplication and QApplication take from the command line themselves. Today's
// window accepts them, so the parser lets them through, hidden from the help.
constexpr Option PassedOn(const char* name, const char* value = nullptr)
{
    // Without a store function the parser accepts the option and keeps nothing. The value must be
    // declared: otherwise the "offscreen" of "-platform offscreen" would be left over as an
    // unexpected argument. For::Window makes brixeld refuse the option as unknown.
    return {.name = name, .value = value, .takenBy = Option::For::Window, .listed = false, .role = Option::Role::PassedOn};
}

// The order of the rows matters three times: for the help, for the order in which values are
// stored, and for which bridge option a message names first. A name may appear twice only if no
// program takes both rows, as with settings and headless. A row that is to be stored needs a store
// function, since the parser passes over rows without one.
const Option kOptions[] = {
    {.name = "settings",
     .value = "FILE",
     .help = "Read (and in the window save) FILE instead of Brixel.xml.",
     .takenBy = Option::For::Window,
     .store = SetSettingsFile},
    {.name = "settings",
     .value = "FILE",
     .help = "Read FILE instead of Brixel.xml.",
     .takenBy = Option::For::Service,
     .store = SetSettingsFile},
    {.name = "headless",
     .help = "Run the bridge without a window, as a service: switched on with the file's settings, which it never "
             "rewrites; messages go to stderr.",
     .takenBy = Option::For::Window,
     .store = SetHeadless},
    // brixeld runs headless anyway: the option is taken, so that `brixel --headless ...` and
    // `brixeld --headless ...` are one command line.
    {.name = "headless", .takenBy = Option::For::Service, .listed = false, .store = SetHeadless},
    {.name = "port",
     .value = "PATH",
     .help = "Use the serial port PATH (as /dev/ttyUSB0, or its /dev/serial/by-id name, which survives replugging) "
             "instead of the file's cp_Port.",
     .role = Option::Role::Bridge,
     .store = SetPort},
    {.name = "baud",
     .value = "RATE",
     .help = "Use RATE Bd instead of the file's cp_BaudRate: one of 110, 300, ..., 256000, as 4800 or br4800, or any "
             "other rate the device takes (460800, 921600, ...).",
     .role = Option::Role::Bridge,
     .store = SetBaud},
    {.name = "to",
     .value = "HOST:PORT",
     .help = "Send to HOST (an IPv4 address or a name) at UDP port PORT (1 to 65000) instead of the file's "
             "remotehost_Text and RemotePort_Value.",
     .role = Option::Role::Bridge,
     .store = SetTarget},
    {.name = "broadcast",
     .help = "Send to 255.255.255.255 at the target's port, as the file's asbroadcast_chk_Checked TRUE does.",
     .role = Option::Role::Bridge,
     .store = SetBroadcast},
    {.name = "source-port",
     .value = "N|auto",
     .help = "Send from the local UDP port N, or with auto from one the system picks, so that several bridges can "
             "send to one receiver's port. Default: the target's port, or one the system picks for a target on this "
             "machine. The environment file holds it, not the settings file.",
     .role = Option::Role::Bridge,
     .store = SetSourcePort},
    {.name = "packing",
     .value = "line|gap=MS|nmea",
     .help = "Where datagrams end: with line after each newline, so each carries whole lines (a longer line is cut "
             "at 2047 bytes); with gap=MS once the line was quiet for MS milliseconds (or at 2047 bytes); with nmea "
             "one datagram per NMEA sentence, from $ or ! to its line end, counting those whose checksum is wrong or "
             "missing (they are sent all the same), and the bytes between sentences as they came. Default: as the "
             "reads end. The environment file holds it, not the settings file.",
     .role = Option::Role::Bridge,
     .store = SetPacking},
    {.name = "return-from",
     .value = "ADDR[/PREFIX]|any",
     .help = "Write the datagrams that ADDR (or the network ADDR/PREFIX) sends to the bridge's local port to the "
             "serial port, unchanged; others are dropped and counted. May be given more than once; any allows every "
             "sender, spelled out on purpose. Default: nothing goes back to the device. The environment file holds it, not the settings file.",
     .role = Option::Role::Bridge,
     .store = AddReturnSource,
     .each = true},
    {.name = "write-settings",
     .value = "FILE",
     .help = "Write FILE in the window's format from --settings and the options, and the options it has no entry for "
             "to the environment file beside it (FILE's name ending in .env instead of .xml), then end; nothing is "
             "bridged. Refused (exit code 78) where the bridge would refuse them or the file cannot hold the port's "
             "path.",
     .role = Option::Role::Action,
     .store = SetWriteFile},
    {.name = "check-settings",
     .help = "Say in one line what the bridge would do with --settings and the options, then end; exit code 78 and "
             "the reason when it would refuse them.",
     .role = Option::Role::Action,
     .store = SetRun<Run::CheckSettings>},
    {.name = "list-ports",
     .help = "List the serial ports present, each with its /dev/serial/by-id name, then end.",
     .role = Option::Role::Action,
     .store = SetRun<Run::ListPorts>},
    {.name = "help", .letter = "h", .help = "Show this help.", .role = Option::Role::Answer},
    {.name = "version", .help = "Show the program's version.", .role = Option::Role::Answer},
    PassedOn("platform", "value"),
    PassedOn("platformpluginpath", "value"),
    PassedOn("platformtheme", "value"),
    PassedOn("plugin", "value"),
    PassedOn("qwindowgeometry", "value"),
    PassedOn("qwindowicon", "value"),
    PassedOn("qwindowtitle", "value"),
    PassedOn("qmljsdebugger", "value"),
    PassedOn("session", "value"),
    PassedOn("display", "value"),
    PassedOn("geometry", "value"),
    PassedOn("style", "value"),
    PassedOn("stylesheet", "value"),
    PassedOn("reverse"),
    PassedOn("widgetcount"),
    PassedOn("nograb"),
    PassedOn("dograb"),
    PassedOn("sync"),
};

}  // namespace

// The array is static, so the pointers to rows that the parser collects stay valid.
std::span<const CommandLineOption> CommandLineOptions() { return kOptions; }
