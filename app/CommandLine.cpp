#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>

#include "BrixelVersion.h"
#include "app/CommandLineOptions.h"
#include "framework/ServiceLog.h"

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
    "Without options it opens the window; its settings live in Brixel.xml beside the program, or, installed, in "
    "~/.config/brixel/.\n"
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

CommandLine Failure(const Texts& texts, const std::string& problem)
{
    CommandLine line;
    line.run = CommandLine::Run::Exit;
    line.exitCode = 2;
    line.err = std::string(texts.name) + ": " + problem + "\n" + texts.usage + "   (" + texts.command +
               " --help tells more)\n";
    return line;
}

QCommandLineOption QtOptionOf(const CommandLineOption& option)
{
    QStringList names;
    if (option.letter)
        names << QString::fromLatin1(option.letter);
    names << QString::fromLatin1(option.name);
    QCommandLineOption qt(names, QString::fromLatin1(option.help),
                          option.value ? QString::fromLatin1(option.value) : QString());
    if (!option.listed)
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
    return qt;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, Program program)
{
    const Texts& texts = TextsOf(program);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(texts.description));
    // "-platform offscreen" is one option, as Qt reads it, not seven letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    std::vector<const CommandLineOption*> options;
    for (const CommandLineOption& option : CommandLineOptions())
        if (option.TakenBy(program)) {
            parser.addOption(QtOptionOf(option));
            options.push_back(&option);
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
    if (program == Program::Service)
        line.run = CommandLine::Run::Headless;
    if (parser.isSet(QStringLiteral("help"))) {
        line.run = CommandLine::Run::Exit;
        // Qt's first line names the program only once an application object exists.
        QString helpText = parser.helpText();
        helpText.replace(0, helpText.indexOf(QLatin1Char('\n')), QString::fromLatin1(texts.usage));
        line.out = helpText.toStdString();
        return line;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        line.run = CommandLine::Run::Exit;
        line.out = std::string(texts.command) + " " + BRIXEL_VERSION_TEXT + "\n";
        return line;
    }
    int actions = 0;
    const CommandLineOption* bridgeOption = nullptr;  // the first one given
    for (const CommandLineOption* option : options) {
        const QString name = QString::fromLatin1(option->name);
        if (!option->store || !parser.isSet(name))
            continue;
        QStringList values = parser.values(name);
        if (values.isEmpty())
            values << QString();  // a flag
        else if (!option->each)
            values = QStringList{values.constLast()};  // the last one counts, as for most programs
        for (const QString& value : values)
            if (const std::string problem = option->store(line, bytes(value)); !problem.empty())
                return Failure(texts, problem);
        actions += option->role == CommandLineOption::Role::Action;
        if (option->role == CommandLineOption::Role::Bridge && !bridgeOption)
            bridgeOption = option;
    }

    if (actions > 1)
        return Failure(texts, "--check-settings, --write-settings and --list-ports go one at a time.");
    if (line.run == CommandLine::Run::ListPorts && (bridgeOption || !line.settingsFile.empty()))
        return Failure(texts, "--list-ports takes no settings.");
    if (line.run == CommandLine::Run::Window && bridgeOption)
        return Failure(texts, std::string("--") + bridgeOption->name +
                                  " goes with --headless, --check-settings or --write-settings; the window takes its "
                                  "settings from its file.");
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
