#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <initializer_list>
#include <span>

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
    "Brixel", "brixel", "Usage: brixel [--settings FILE] [--headless]",
    "Sends every chunk of bytes read from a serial port as one UDP datagram.\n"
    "Without options it opens the window; its settings live in Brixel.xml beside the program."};
const Texts kService = {
    "brixeld", "brixeld", "Usage: brixeld [--settings FILE]",
    "Sends every chunk of bytes read from a serial port as one UDP datagram, without a window, as a service: "
    "switched on with the file's settings, which it never rewrites; messages go to stderr.\n"
    "Without --settings it reads Brixel.xml beside the program."};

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

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, Program program)
{
    const Texts& texts = TextsOf(program);
    const bool window = program == Program::Window;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(texts.description));
    // "-platform offscreen" is one option, as Qt reads it, not seven letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        window ? QStringLiteral("Read (and in the window save) FILE instead of Brixel.xml.")
               : QStringLiteral("Read FILE instead of Brixel.xml."),
        QStringLiteral("FILE"));
    QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run the bridge without a window, as a service: switched on with the file's settings, "
                       "which it never rewrites; messages go to stderr."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the program's version."));
    // brixeld runs headless anyway: the option is taken, so that `brixel --headless ...` and
    // `brixeld --headless ...` are one command line.
    if (!window)
        headless.setFlags(QCommandLineOption::HiddenFromHelp);
    const std::initializer_list<const QCommandLineOption*> options{&settings, &headless, &help, &version};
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
    const auto bytes = [](const QString& text) { return text.toLatin1().toStdString(); };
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
    if (!window)
        line.run = CommandLine::Run::Headless;
    if (parser.isSet(help)) {
        line.run = CommandLine::Run::Exit;
        // Qt's first line names the program only once an application object exists.
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1Char('\n')), QString::fromLatin1(texts.usage));
        line.out = text.toStdString();
        return line;
    }
    if (parser.isSet(version)) {
        line.run = CommandLine::Run::Exit;
        line.out = std::string("Brixel ") + BRIXEL_VERSION + "\n";
        return line;
    }
    if (parser.isSet(settings)) {
        // The last one counts, as for most programs.
        line.settingsFile = bytes(parser.values(settings).constLast());
        if (line.settingsFile.empty())
            return Failure(texts, "the settings file name is empty.");
    }
    if (parser.isSet(headless))
        line.run = CommandLine::Run::Headless;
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
    std::fputs(line.err.c_str(), stderr);
    std::fflush(stderr);
}
