#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>

#include "framework/ServiceLog.h"

#ifndef BRIXEL_VERSION
#error "BRIXEL_VERSION comes from the CMake project version"
#endif

namespace {

// The program's name as its messages give it, and its usage line.
struct Texts {
    const char* name;
    const char* command;
    const char* usage;
    const char* description;
};

const Texts kWindow = {
    "Brixel", "brixel", "Usage: brixel [--settings FILE] [--headless] [OPTION...]",
    "Sends every chunk of bytes read from a serial port as one UDP datagram.\n"
    "Without options it opens the window; its settings live in Brixel.xml beside the program.\n"
    "With --headless, --check-settings, --write-settings or --list-ports it needs no display; the bridge's "
    "options then win over the settings file's entries; --port and --to without --settings need no file. Without "
    "a window, a device not there and a target name the name servers do not answer are waited for.\n"
    "Exit codes: 0 done, 1 failed while running, 2 a usage error, 78 settings that cannot be used."};
const Texts kService = {
    "brixeld", "brixeld", "Usage: brixeld [--settings FILE] [OPTION...]",
    "Sends every chunk of bytes read from a serial port as one UDP datagram, without a window, as a service: "
    "switched on with the file's settings, which it never rewrites; messages go to stderr. SIGHUP reads the "
    "file again, with the same options over it.\n"
    "Beside the file, its environment file (its name with .xml replaced by .env) may hold more of the options "
    "as BRIXEL_OPTIONS=..., quoted as for systemd's EnvironmentFile=; it is read at the start, at --check-settings "
    "and at every SIGHUP, and the command line's options win over it.\n"
    "Without --settings it reads Brixel.xml beside the program, or, when --port and --to are given, no file: "
    "the options alone give the settings. Given options win over the file's entries.\n"
    "A device not there and a target name the name servers do not answer are waited for; a name they say does "
    "not exist, or a UDP port another program holds, ends the run (78).\n"
    "Exit codes: 0 done, 1 failed while running, 2 a usage error, 78 settings that cannot be used."};

const Texts& TextsOf(Program program) { return program == Program::Service ? kService : kWindow; }

// What QGuiApplication and QApplication take from the command line themselves. Today's
// window accepts them, so the parser lets them through (hidden from the help).
const char* const kQtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qwindowgeometry", "qwindowicon", "qwindowtitle", "qmljsdebugger",
                                           "session", "display", "geometry", "style", "stylesheet"};
const char* const kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

CommandLine Failure(const Texts& texts, const std::string& problem)
{
    CommandLine line;
    line.run = CommandLine::Run::Exit;
    line.exitCode = 2;
    line.err = std::string(texts.name) + ": " + problem + "\n" + texts.usage + "   (" + texts.command +
               " --help tells more)\n";
    return line;
}

// "4800" or "br4800" (in any case): a rate of the list; brCustom is none.
std::optional<TBaudRate> RateOf(const std::string& text)
{
    std::string digits = text;
    if (digits.size() > 2 && (digits[0] == 'b' || digits[0] == 'B') && (digits[1] == 'r' || digits[1] == 'R'))
        digits.erase(0, 2);
    for (int rate = br110; rate <= br256000; ++rate)
        if (digits == BaudRateNames[rate] + 2)
            return TBaudRate(rate);
    return std::nullopt;
}

std::string RateList()
{
    std::string list;
    for (int rate = br110; rate <= br256000; ++rate)
        list += std::string(rate == br110 ? "" : ", ") + (BaudRateNames[rate] + 2);
    return list;
}

// Digits only, within `low`..`high`.
std::optional<int> NumberIn(const std::string& text, int low, int high)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, Program program)
{
    const Texts& texts = TextsOf(program);
    const bool window = program == Program::Window;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(texts.description));
    // "-platform offscreen" is one option, as Qt reads it, not seven letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const auto text = [](const char* latin1) { return QString::fromLatin1(latin1); };
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        window ? QStringLiteral("Read (and in the window save) FILE instead of Brixel.xml.")
               : QStringLiteral("Read FILE instead of Brixel.xml."),
        QStringLiteral("FILE"));
    QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run the bridge without a window, as a service: switched on with the file's settings, "
                       "which it never rewrites; messages go to stderr."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        text("Use the serial port PATH (as /dev/ttyUSB0, or its /dev/serial/by-id name, which survives "
             "replugging) instead of the file's cp_Port."),
        QStringLiteral("PATH"));
    const QCommandLineOption baud(
        QStringLiteral("baud"),
        text("Use RATE Bd instead of the file's cp_BaudRate: one of 110, 300, ..., 256000, as 4800 or br4800, or any "
             "other rate the device takes (460800, 921600, ...)."),
        QStringLiteral("RATE"));
    const QCommandLineOption to(
        QStringLiteral("to"),
        text("Send to HOST (an IPv4 address or a name) at UDP port PORT (1 to 65000) instead of the file's "
             "remotehost_Text and RemotePort_Value."),
        QStringLiteral("HOST:PORT"));
    const QCommandLineOption broadcast(
        QStringLiteral("broadcast"),
        text("Send to 255.255.255.255 at the target's port, as the file's asbroadcast_chk_Checked TRUE does."));
    const QCommandLineOption sourcePort(
        QStringLiteral("source-port"),
        text("Send from the local UDP port N, or with auto from one the system picks, so that several bridges "
             "can send to one receiver's port. Default: the target's port. No file holds it."),
        QStringLiteral("N|auto"));
    const QCommandLineOption packing(
        QStringLiteral("packing"),
        text("Where datagrams end: with line after each newline, so each carries whole lines (a longer line is "
             "cut at 2047 bytes); with gap=MS once the line was quiet for MS milliseconds (or at 2047 bytes). "
             "Default: as the reads end. No file holds it."),
        QStringLiteral("line|gap=MS"));
    const QCommandLineOption returnFrom(
        QStringLiteral("return-from"),
        text("Write the datagrams that ADDR (or the network ADDR/PREFIX) sends to the bridge's local port to "
             "the serial port, unchanged; others are dropped and counted. May be given more than once; any allows "
             "every sender, spelled out on purpose. Default: nothing goes back to the device. No file holds it."),
        QStringLiteral("ADDR[/PREFIX]|any"));
    const QCommandLineOption writeSettings(
        QStringLiteral("write-settings"),
        text("Write FILE in the window's format from --settings and the options, then end; nothing is bridged. "
             "Refused (exit code 78) where the bridge would refuse them or the file cannot hold them."),
        QStringLiteral("FILE"));
    const QCommandLineOption checkSettings(
        QStringLiteral("check-settings"),
        text("Say in one line what the bridge would do with --settings and the options, then end; exit code 78 "
             "and the reason when it would refuse them."));
    const QCommandLineOption listPorts(
        QStringLiteral("list-ports"),
        text("List the serial ports present, each with its /dev/serial/by-id name, then end."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the program's version."));
    // brixeld runs headless anyway: the option is taken, so that `brixel --headless ...` and
    // `brixeld --headless ...` are one command line.
    if (!window)
        headless.setFlags(QCommandLineOption::HiddenFromHelp);
    const std::initializer_list<const QCommandLineOption*> options{
        &settings,      &headless,      &port,      &baud, &to,      &broadcast,
        &sourcePort,    &packing,       &returnFrom,    &writeSettings, &checkSettings, &listPorts, &help, &version};
    for (const QCommandLineOption* option : options)
        parser.addOption(*option);
    using Names = std::span<const char* const>;
    const Names qtOptionsWithValue = window ? Names(kQtOptionsWithValue) : Names();
    const Names qtFlags = window ? Names(kQtFlags) : Names();
    for (const char* name : qtOptionsWithValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : qtFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // Byte for byte (Latin-1 both ways), so that a file name in no valid encoding survives.
    const auto bytes = [](const QString& value) { return value.toLatin1().toStdString(); };
    QStringList list;
    for (const std::string& arg : args)
        list << QString::fromLatin1(arg.data(), static_cast<qsizetype>(arg.size()));
    if (list.isEmpty())
        list << QString::fromLatin1(texts.command);
    if (!parser.parse(list))
        return Failure(texts, bytes(parser.errorText()));
    if (!parser.positionalArguments().isEmpty())
        return Failure(texts, "unexpected argument '" + bytes(parser.positionalArguments().first()) + "'.");

    CommandLine line;
    line.command = texts.command;
    if (!window)
        line.run = CommandLine::Run::Headless;
    if (parser.isSet(help)) {
        line.run = CommandLine::Run::Exit;
        // Qt's first line names the program only once an application object exists.
        QString helpText = parser.helpText();
        helpText.replace(0, helpText.indexOf(QLatin1Char('\n')), QString::fromLatin1(texts.usage));
        line.out = helpText.toStdString();
        return line;
    }
    if (parser.isSet(version)) {
        line.run = CommandLine::Run::Exit;
        line.out = std::string("Brixel ") + BRIXEL_VERSION + "\n";
        return line;
    }
    // The last one counts, as for most programs.
    const auto last = [&](const QCommandLineOption& option) { return bytes(parser.values(option).constLast()); };
    if (parser.isSet(settings)) {
        line.settingsFile = last(settings);
        if (line.settingsFile.empty())
            return Failure(texts, "the settings file name is empty.");
    }
    BridgeOptions& bridge = line.bridge;
    if (parser.isSet(port)) {
        bridge.port = last(port);
        if (bridge.port->empty())
            return Failure(texts, "the port path is empty.");
    }
    if (parser.isSet(baud)) {
        const std::string rate = last(baud);
        bridge.baudRate = RateOf(rate);
        // A rate outside the list runs as the port's custom rate; whether the device takes it
        // is the device's to say at the open.
        if (!bridge.baudRate && !rate.empty() && rate.size() <= 8 && rate.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(rate) > 0) {
            bridge.baudRate = brCustom;
            bridge.customBaudRate = std::stoi(rate);
        }
        if (!bridge.baudRate)
            return Failure(texts, "--baud " + rate + ": neither a rate in Bd nor one of the list (" + RateList() + ").");
    }
    if (parser.isSet(to)) {
        const std::string target = last(to);
        const std::size_t colon = target.rfind(':');
        const std::optional<int> number =
            colon == std::string::npos ? std::nullopt : NumberIn(target.substr(colon + 1), 1, 65000);
        if (colon == std::string::npos || colon == 0 || !number)
            return Failure(texts, "--to " + target + ": expected HOST:PORT, the port 1 to 65000.");
        bridge.host = target.substr(0, colon);
        bridge.udpPort = std::uint16_t(*number);
    }
    bridge.broadcast = parser.isSet(broadcast);
    if (parser.isSet(sourcePort)) {
        const std::string value = last(sourcePort);
        bridge.sourcePort = value == "auto" ? std::optional<int>(0) : NumberIn(value, 1, 65535);
        if (!bridge.sourcePort)
            return Failure(texts, "--source-port " + value + ": expected a port 1 to 65535, or auto.");
    }
    if (parser.isSet(packing)) {
        TPacking value;
        std::string problem;
        if (!ParsePacking(last(packing), value, problem))
            return Failure(texts, problem);
        bridge.packing = value;
    }
    for (const QString& each : parser.values(returnFrom)) {
        TReturnSource source;
        std::string problem;
        if (!ParseReturnFrom(bytes(each), source, problem))
            return Failure(texts, "--return-from " + bytes(each) + ": " + problem);
        bridge.returnFrom.push_back(source);
    }
    if (parser.isSet(writeSettings)) {
        line.writeFile = last(writeSettings);
        if (line.writeFile.empty())
            return Failure(texts, "the file name after --write-settings is empty.");
    }

    const int actions = int(parser.isSet(writeSettings)) + int(parser.isSet(checkSettings)) + int(parser.isSet(listPorts));
    if (actions > 1)
        return Failure(texts, "--check-settings, --write-settings and --list-ports go one at a time.");
    if (parser.isSet(listPorts) && (bridge.Any() || parser.isSet(settings)))
        return Failure(texts, "--list-ports takes no settings.");
    if (parser.isSet(writeSettings))
        line.run = CommandLine::Run::WriteSettings;
    else if (parser.isSet(checkSettings))
        line.run = CommandLine::Run::CheckSettings;
    else if (parser.isSet(listPorts))
        line.run = CommandLine::Run::ListPorts;
    else if (parser.isSet(headless))
        line.run = CommandLine::Run::Headless;
    if (line.run == CommandLine::Run::Window && bridge.Any()) {
        const QCommandLineOption* given = nullptr;
        for (const QCommandLineOption* option : {&port, &baud, &to, &broadcast, &sourcePort, &packing, &returnFrom})
            if (!given && parser.isSet(*option))
                given = option;
        return Failure(texts, "--" + bytes(given->names().constFirst()) +
                                  " goes with --headless, --check-settings or --write-settings; the window takes its "
                                  "settings from its file.");
    }
    return line;
}

CommandLine ParseCommandLine(int argc, const char* const* argv, Program program)
{
    return ParseCommandLine(std::vector<std::string>(argv, argv + argc), program);
}

void WriteCommandLineOutput(const CommandLine& line)
{
    std::fputs(line.out.c_str(), stdout);
    std::fflush(stdout);
    // A usage error ends the run: at priority err in the journal, where journalctl -p shows it.
    const ServiceLog log;
    const LogLevel level = line.exitCode == 0 ? LogLevel::Info : LogLevel::Error;
    for (std::size_t at = 0, end; at < line.err.size(); at = end + 1) {
        end = std::min(line.err.find('\n', at), line.err.size());
        log.Write(level, std::string_view(line.err).substr(at, end - at));
    }
}
