// The command line, read before any application object exists.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <sstream>

#include "BrixelVersion.h"
#include "app/CommandLine.h"
#include "app/CommandLineOptions.h"

using Mode = CommandLine::Run;

namespace {

// A command line as a trace names it.
std::string Joined(const std::vector<std::string>& args)
{
    // Puts a space after every argument, so an empty one still shows: "brixel", "--settings", ""
    // becomes "brixel --settings" with two spaces behind it. The text goes into failure traces and
    // is never parsed again.
    std::string joined;
    for (const auto& a : args)
        joined += a + " ";
    return joined;
}

}  // namespace

// Covers the command lines that lead to a run without a message. The rows fix these rules:
// --settings takes its value after a space or after "=", the last of several wins, and the
// argument after it is the value even if it looks like an option, so "--settings --headless" stays
// a window run with a file named "--headless".
TEST(CommandLine, RunsAndSettingsFiles)
{
    const struct {
        // The whole argument list with the program name first, as main gets it. The list may be
        // empty too, which has to read like the bare program name.
        std::vector<std::string> args;
        Mode run;
        // Compared byte for byte. One row mixes a lone \xfc with the UTF-8 pair \xc3\xa4, so a
        // parser that converted the name to Unicode and back would change it and fail here.
        std::string file;
    } cases[] = {
        {{"brixel"}, Mode::Window, ""},
        {{}, Mode::Window, ""},
        {{"brixel", "--settings", "a b.xml"}, Mode::Window, "a b.xml"},
        {{"brixel", "--settings", "Einstellungen f\xfcr \xc3\xa4.xml"}, Mode::Window, "Einstellungen f\xfcr \xc3\xa4.xml"},
        {{"brixel", "--settings=/etc/brixel/lab.xml"}, Mode::Window, "/etc/brixel/lab.xml"},
        {{"brixel", "--headless"}, Mode::Headless, ""},
        {{"brixel", "--settings", "x.xml", "--headless"}, Mode::Headless, "x.xml"},
        {{"brixel", "--settings", "x.xml", "--settings", "y.xml"}, Mode::Window, "y.xml"},
        {{"brixel", "--settings", "--headless"}, Mode::Window, "--headless"},  // a value, as given
        // Qt's own options stay for the application object.
        {{"brixel", "-platform", "offscreen", "-style=fusion", "-reverse"}, Mode::Window, ""},
        {{"brixel", "--platform", "offscreen"}, Mode::Window, ""},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined behaviour, and one row has no arguments, hence
        // the test for empty first.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const CommandLine line = ParseCommandLine(c.args);
        // On a mismatch the parser's own error text is printed, which tells why a row ended as
        // Exit instead of the expected run.
        EXPECT_EQ(line.run, c.run) << line.err;
        EXPECT_EQ(line.settingsFile, c.file);
        // Joining both texts checks with one comparison that a successful parse has nothing to
        // print on either stream.
        EXPECT_EQ(line.out + line.err, "");
    }
}

// Help and version are answers, not errors: the text is in out, err stays empty and the exit code
// is 0.
TEST(CommandLine, HelpAndVersionGoToStdoutWithExitZero)
{
    for (const char* option : {"--help", "-h"}) {
        // The --headless behind the help option is valid by itself, so this also shows that help
        // takes precedence over a run asked for on the same line.
        const CommandLine line = ParseCommandLine({"brixel", option, "--headless"});
        EXPECT_EQ(line.run, Mode::Exit);
        EXPECT_EQ(line.exitCode, 0);
        EXPECT_EQ(line.err, "");
        // rfind with start position 0 can match at the very beginning or not at all, which makes
        // it a "starts with" test: 0 when the text opens with the usage line, npos otherwise.
        EXPECT_EQ(line.out.rfind("Usage: brixel [--settings FILE] [--headless] [OPTION...]\n", 0), 0u) << line.out;
        for (const char* listed : {"--settings <FILE>", "--headless", "--port <PATH>", "--baud <RATE>", "--to <HOST:PORT>",
                                   "--broadcast", "--source-port <N|auto>", "--write-settings <FILE>", "--check-settings",
                                   "--list-ports", "--version", "-h, --help"})
            EXPECT_NE(line.out.find(listed), std::string::npos) << listed;
        // Searched in the whole help text, not just among the entries. The parser lets -platform
        // through for the window, as the rows of the test above show, but the help must not
        // mention it.
        EXPECT_EQ(line.out.find("platform"), std::string::npos) << "Qt's options stay hidden";
    }
    const CommandLine version = ParseCommandLine({"brixel", "--version"});
    EXPECT_EQ(version.run, Mode::Exit);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("brixel ") + BRIXEL_VERSION_TEXT + "\n");
    EXPECT_EQ(version.err, "");
}

// Each row gives the complete first line of the error. Note "-hv": one dash followed by several
// letters is read as a single option named "hv", not as -h and -v together.
TEST(CommandLine, AnythingElseIsOneLineAndTheUsageOnStderrWithExitTwo)
{
    const struct {
        std::vector<std::string> args;
        // The literals with \xdf are split before the "e" because a hex escape takes in every hex
        // digit that follows, and "e" is one. The expected message repeats the bytes of the
        // argument unchanged.
        std::string line;
    } cases[] = {
        {{"brixel", "--bogus"}, "Brixel: Unknown option 'bogus'."},
        {{"brixel", "-hv"}, "Brixel: Unknown option 'hv'."},
        {{"brixel", "--settings"}, "Brixel: Missing value after '--settings'."},
        {{"brixel", "--headless", "--settings"}, "Brixel: Missing value after '--settings'."},
        {{"brixel", "--settings", ""}, "Brixel: the settings file name is empty."},
        {{"brixel", "lab.xml"}, "Brixel: unexpected argument 'lab.xml'."},
        {{"brixel", "--gr\xc3\xb6\xdf" "e"}, "Brixel: Unknown option 'gr\xc3\xb6\xdf" "e'."},
        {{"brixel", "--help=yes"}, "Brixel: Unexpected value after '--help'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.run, Mode::Exit);
        EXPECT_EQ(line.exitCode, 2);
        EXPECT_EQ(line.out, "");
        // Compares the whole text, so a second message would fail the test as well: one line for
        // the error, one for the usage, both ended by a newline.
        EXPECT_EQ(line.err, c.line + "\nUsage: brixel [--settings FILE] [--headless] [OPTION...]   (brixel --help tells more)\n");
    }
}

// brixeld: only the headless run, so --headless changes nothing and the window's Qt options are
// unknown; its own name in every message.
TEST(CommandLine, BrixeldRunsHeadlessAlwaysAndRefusesTheWindowsOptions)
{
    // With Program::Service the bare command, and even an empty list, gives a headless run. The
    // empty row shows that the program comes from the second parameter of ParseCommandLine and not
    // from the name in the arguments.
    const struct {
        std::vector<std::string> args;
        std::string file;
    } runs[] = {
        {{"brixeld"}, ""},
        {{}, ""},
        {{"brixeld", "--settings", "/etc/brixel/lab.xml"}, "/etc/brixel/lab.xml"},
        {{"brixeld", "--headless", "--settings=x.xml"}, "x.xml"},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const CommandLine line = ParseCommandLine(c.args, Program::Service);
        EXPECT_EQ(line.run, Mode::Headless) << line.err;
        EXPECT_EQ(line.settingsFile, c.file);
        EXPECT_EQ(line.out + line.err, "");
    }

    // The same spellings that the window program leaves to Qt are errors here. For "-platform
    // offscreen" the option is what gets reported, not the stray word behind it.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } failures[] = {
        {{"brixeld", "-platform", "offscreen"}, "brixeld: Unknown option 'platform'."},
        {{"brixeld", "--style=fusion"}, "brixeld: Unknown option 'style'."},
        {{"brixeld", "--settings"}, "brixeld: Missing value after '--settings'."},
        {{"brixeld", "--settings", ""}, "brixeld: the settings file name is empty."},
        {{"brixeld", "lab.xml"}, "brixeld: unexpected argument 'lab.xml'."},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.args.back());
        const CommandLine line = ParseCommandLine(c.args, Program::Service);
        EXPECT_EQ(line.run, Mode::Exit);
        EXPECT_EQ(line.exitCode, 2);
        EXPECT_EQ(line.out, "");
        EXPECT_EQ(line.err, c.line + "\nUsage: brixeld [--settings FILE] [OPTION...]   (brixeld --help tells more)\n");
    }

    // The usage line of brixeld has no [--headless], unlike the one of brixel.
    const CommandLine help = ParseCommandLine({"brixeld", "--help"}, Program::Service);
    EXPECT_EQ(help.run, Mode::Exit);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: brixeld [--settings FILE] [OPTION...]\n", 0), 0u) << help.out;
    for (const char* listed : {"--settings <FILE>", "--port <PATH>", "--to <HOST:PORT>", "--source-port <N|auto>",
                               "--write-settings <FILE>", "--check-settings", "--list-ports", "--version", "-h, --help"})
        EXPECT_NE(help.out.find(listed), std::string::npos) << listed;
    // Hidden does not mean refused: --headless is accepted by brixeld, as the runs above show, but
    // has no place in its help.
    for (const char* hidden : {"--headless", "platform"})
        EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(ParseCommandLine({"brixeld", "--version"}, Program::Service).out,
              std::string("brixeld ") + BRIXEL_VERSION_TEXT + "\n");
}

// The program's own name and the project's version; a build from a checkout off a tag adds its
// git describe in parentheses.
TEST(CommandLine, VersionIsTheProgramsNameAndTheProjectsVersion)
{
    // std::pair deduces const char* from both names although the literals differ in length, so the
    // two elements have one type and can share the list.
    for (const auto& [program, name] : {std::pair{Program::Window, "brixel"}, std::pair{Program::Service, "brixeld"}}) {
        SCOPED_TRACE(name);
        const std::string out = ParseCommandLine({name, "--version"}, program).out;
        const std::string plain = std::string(name) + " " + BRIXEL_VERSION;
        // Has to be an ASSERT: with an output shorter than the expected start, the substr below
        // would throw std::out_of_range.
        ASSERT_EQ(out.rfind(plain, 0), 0u) << out;
        const std::string rest = out.substr(plain.size());
        // The frame " (" and ")\n" takes four characters, so a size above 4 demands something
        // between the parentheses: " (x)\n" has five and passes, " ()\n" has four and fails. The
        // last condition allows no newline but the final one.
        const bool described = rest.size() > 4 && rest.starts_with(" (") && rest.ends_with(")\n") &&
                               rest.find('\n') == rest.size() - 1;
        EXPECT_TRUE(rest == "\n" || described) << out;
    }
}

// The bridge's options as typed values, for both programs; the window takes them only with a
// run that needs no window.
TEST(CommandLine, BridgeOptionsAreReadAsTypedValues)
{
    // The options in the order of the command's help.
    const auto options = [](std::optional<std::string> port, std::optional<TBaudRate> baud = {},
                            std::optional<std::string> host = {}, std::optional<std::uint16_t> udpPort = {},
                            bool broadcast = false, std::optional<int> sourcePort = {}) {
        // Whatever a row leaves out stays an unset optional, and options({}) means no port either.
        // A row thus names the options it expects and leaves the others to be checked as unset.
        BridgeOptions o;
        o.port = std::move(port);
        o.baudRate = baud;
        o.host = std::move(host);
        o.udpPort = udpPort;
        o.broadcast = broadcast;
        // An int where 0 stands for "auto", so that unset, automatic and a fixed port remain three
        // different results.
        o.sourcePort = sourcePort;
        return o;
    };
    const struct {
        Program program;
        std::vector<std::string> args;
        Mode run;
        // The rows show how values are read: a rate may be a bare number or carry "br" in small or
        // capital letters, and HOST:PORT is split at the last colon, so "a:b:7" gives host "a:b"
        // and port 7.
        BridgeOptions options;
        // The default initializers of this field and the next let a row end after its options when
        // it expects no settings file and no file to write.
        std::string settings = "";
        std::string write = "";
    } cases[] = {
        {Program::Service, {"brixeld", "--port", "/dev/ttyUSB0", "--to", "10.0.0.2:5000"}, Mode::Headless,
         options("/dev/ttyUSB0", {}, "10.0.0.2", 5000)},
        {Program::Window, {"brixel", "--headless", "--port=/dev/ttyS1", "--to=lab-pc:1", "--baud", "4800"}, Mode::Headless,
         options("/dev/ttyS1", br4800, "lab-pc", 1)},
        {Program::Service, {"brixeld", "--settings", "a.xml", "--baud", "br115200"}, Mode::Headless, options({}, br115200), "a.xml"},
        {Program::Service, {"brixeld", "--settings", "a.xml", "--baud", "BR110"}, Mode::Headless, options({}, br110), "a.xml"},
        {Program::Service, {"brixeld", "--settings", "a.xml", "--baud", "256000", "--to", "h:65000"}, Mode::Headless,
         options({}, br256000, "h", 65000), "a.xml"},
        {Program::Service, {"brixeld", "--settings", "a.xml", "--broadcast"}, Mode::Headless,
         options({}, {}, {}, {}, true), "a.xml"},
        // Without --settings and without both --port and --to, over the file beside the program.
        {Program::Service, {"brixeld", "--port", "/dev/ttyUSB1"}, Mode::Headless, options("/dev/ttyUSB1")},
        {Program::Window, {"brixel", "--headless", "--broadcast"}, Mode::Headless, options({}, {}, {}, {}, true)},
        {Program::Service, {"brixeld", "--source-port", "auto"}, Mode::Headless, options({}, {}, {}, {}, false, 0)},
        {Program::Service, {"brixeld", "--source-port", "65535", "--settings", "a.xml"}, Mode::Headless,
         options({}, {}, {}, {}, false, 65535), "a.xml"},
        {Program::Window, {"brixel", "--check-settings", "--settings", "a.xml"}, Mode::CheckSettings, options({}), "a.xml"},
        {Program::Service, {"brixeld", "--check-settings"}, Mode::CheckSettings, options({})},
        {Program::Window, {"brixel", "--write-settings", "out.xml", "--port", "COM3", "--to", "a:b:7"}, Mode::WriteSettings,
         options("COM3", {}, "a:b", 7), "", "out.xml"},
        {Program::Service, {"brixeld", "--headless", "--write-settings", "out.xml", "--settings", "in.xml"},
         Mode::WriteSettings, options({}), "in.xml", "out.xml"},
        {Program::Window, {"brixel", "--list-ports"}, Mode::ListPorts, options({})},
        {Program::Service, {"brixeld", "--list-ports", "--headless"}, Mode::ListPorts, options({})},
    };
    for (const auto& c : cases) {
        // The whole command line is traced here, since several rows end in the same argument and
        // the last one would not tell them apart.
        SCOPED_TRACE(Joined(c.args));
        const CommandLine line = ParseCommandLine(c.args, c.program);
        EXPECT_EQ(line.run, c.run) << line.err;
        EXPECT_EQ(line.out + line.err, "");
        // Compared field by field, so a failure names the option concerned. An unset optional
        // equals another unset one but not an empty string or a zero.
        EXPECT_EQ(line.bridge.port, c.options.port);
        EXPECT_EQ(line.bridge.baudRate, c.options.baudRate);
        EXPECT_EQ(line.bridge.host, c.options.host);
        EXPECT_EQ(line.bridge.udpPort, c.options.udpPort);
        EXPECT_EQ(line.bridge.broadcast, c.options.broadcast);
        EXPECT_EQ(line.bridge.sourcePort, c.options.sourcePort);
        EXPECT_EQ(line.settingsFile, c.settings);
        EXPECT_EQ(line.writeFile, c.write);
        // The command name is in small letters for both programs, while the window's error lines
        // begin with "Brixel: ".
        EXPECT_EQ(line.command, c.program == Program::Service ? "brixeld" : "brixel");
    }

    // The number is the one given after "gap="; the packings without a gap carry 0, so "gap=20"
    // reads as Gap with 20 and "line" as Line with 0.
    const struct {
        const char* text;
        TPacking packing;
    } packings[] = {{"line", {TPacking::Mode::Line, 0}}, {"nmea", {TPacking::Mode::Nmea, 0}}, {"gap=20", {TPacking::Mode::Gap, 20}}};
    for (const auto& p : packings) {
        SCOPED_TRACE(p.text);
        const CommandLine line = ParseCommandLine({"brixeld", "--settings", "a.xml", "--packing", p.text}, Program::Service);
        EXPECT_EQ(line.run, Mode::Headless) << line.err;
        // The expected value is wrapped in an optional, so an option that was accepted but not
        // stored fails too.
        EXPECT_EQ(line.bridge.packing, std::optional<TPacking>(p.packing));
    }
}

// Together with the test above this pins both sides of the ranges: --to takes ports 1 and 65000
// but not 0 or 65001, --source-port takes 65535 but not 65536. A typed 0 is refused there although
// "auto" is stored as 0, and "h:+50" shows that a sign is no part of a port.
TEST(CommandLine, AMalformedOrMisplacedBridgeOptionIsAUsageError)
{
    const struct {
        Program program;
        std::vector<std::string> args;
        // The first error line without the program's name. A trailing "*" marks a text that has to
        // match just the beginning of that line.
        std::string line;
    } cases[] = {
        {Program::Service, {"brixeld", "--baud", "fast", "--settings", "a.xml"},
         "--baud fast: neither a rate in Bd nor one of the list (110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, "
         "38400, 56000, 57600, 115200, 128000, 256000)."},
        // brCustom's rate is none the file or the port can be told.
        {Program::Service, {"brixeld", "--baud", "brCustom", "--settings", "a.xml"}, "--baud brCustom: neither a rate *"},
        {Program::Service, {"brixeld", "--baud", "br", "--settings", "a.xml"}, "--baud br: neither a rate *"},
        {Program::Service, {"brixeld", "--baud", "0", "--settings", "a.xml"}, "--baud 0: neither a rate *"},
        // Everyone may write to the device only when that is spelled out.
        {Program::Service, {"brixeld", "--return-from", "0.0.0.0/0", "--settings", "a.xml"}, "--return-from 0.0.0.0/0: \"0.0.0.0/0\" would let every sender write to the device*"},
        {Program::Service, {"brixeld", "--packing", "lines", "--settings", "a.xml"}, "--packing lines: expected line, nmea, or gap=MS*"},
        {Program::Service, {"brixeld", "--port", "", "--to", "h:1"}, "the port path is empty."},
        {Program::Service, {"brixeld", "--port", "p", "--to", "10.0.0.2"}, "--to 10.0.0.2: expected HOST:PORT, the port 1 to 65000."},
        {Program::Service, {"brixeld", "--port", "p", "--to", ":5000"}, "--to :5000: expected HOST:PORT, the port 1 to 65000."},
        {Program::Service, {"brixeld", "--port", "p", "--to", "h:0"}, "--to h:0: expected HOST:PORT, the port 1 to 65000."},
        {Program::Service, {"brixeld", "--port", "p", "--to", "h:65001"}, "--to h:65001: expected HOST:PORT, the port 1 to 65000."},
        {Program::Service, {"brixeld", "--port", "p", "--to", "h:+50"}, "--to h:+50: expected HOST:PORT, the port 1 to 65000."},
        {Program::Service, {"brixeld", "--source-port", "0"}, "--source-port 0: expected a port 1 to 65535, or auto."},
        {Program::Service, {"brixeld", "--source-port", "65536"}, "--source-port 65536: expected a port 1 to 65535, or auto."},
        {Program::Service, {"brixeld", "--source-port", "AUTO"}, "--source-port AUTO: expected a port 1 to 65535, or auto."},
        {Program::Service, {"brixeld", "--write-settings", ""}, "the file name after --write-settings is empty."},
        {Program::Service, {"brixeld", "--check-settings", "--write-settings", "x.xml"},
         "--check-settings, --write-settings and --list-ports go one at a time."},
        {Program::Service, {"brixeld", "--list-ports", "--settings", "a.xml"}, "--list-ports takes no settings."},
        {Program::Window, {"brixel", "--list-ports", "--port", "p"}, "--list-ports takes no settings."},
        // The window's settings are its file's; an option for them would be lost at its first save.
        {Program::Window, {"brixel", "--settings", "a.xml", "--baud", "4800"},
         "--baud goes with --headless, --check-settings or --write-settings; the window takes its settings from its file."},
        {Program::Window, {"brixel", "--source-port", "auto"},
         "--source-port goes with --headless, --check-settings or --write-settings; the window takes its settings from its "
         "file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const CommandLine line = ParseCommandLine(c.args, c.program);
        EXPECT_EQ(line.run, Mode::Exit);
        EXPECT_EQ(line.exitCode, 2);
        EXPECT_EQ(line.out, "");
        const std::string name = c.program == Program::Service ? "brixeld: " : "Brixel: ";
        // Cuts off the usage line. Should err hold no newline, find returns npos and the whole
        // text is compared.
        const std::string first = line.err.substr(0, line.err.find('\n'));
        // The star itself is dropped before comparing: "--baud 0: neither a rate *" requires a
        // line starting with "brixeld: --baud 0: neither a rate ".
        if (c.line.ends_with("*"))
            EXPECT_EQ(first.rfind(name + c.line.substr(0, c.line.size() - 1), 0), 0u) << first;
        else
            EXPECT_EQ(first, name + c.line);
        // The usage lines of the two programs differ, so this looks for the ending they share.
        EXPECT_NE(line.err.find("--help tells more)\n"), std::string::npos) << line.err;
    }
}

// The option table is the list a man page is made from: the help lists just its rows, and the
// parser takes them.
TEST(CommandLine, TheHelpListsTheOptionTablesRowsAndTheParserTakesThem)
{
    const auto rows = CommandLineOptions();
    for (const Program program : {Program::Window, Program::Service}) {
        const std::string command = program == Program::Service ? "brixeld" : "brixel";
        SCOPED_TRACE(command);
        std::vector<std::string> inHelp;  // each option's entry, as "--port <PATH>"
        std::istringstream help(ParseCommandLine({command, "--help"}, program).out);
        // An entry is indented by two spaces and parted from its description by at least two more:
        // "  --port <PATH>  ..." yields "--port <PATH>". Without a description find returns npos,
        // and substr then stops at the end of the line.
        for (std::string line; std::getline(help, line);)
            if (line.starts_with("  -"))
                inHelp.push_back(line.substr(2, line.find("  ", 2) - 2));
        // Built in the form the help prints, for instance "-h, --help" or "--baud <RATE>"; a row
        // without a letter or value leaves that part out. Comparing the vectors checks the order
        // of the entries as well.
        std::vector<std::string> listed;
        for (const CommandLineOption& option : rows)
            if (option.TakenBy(program) && option.listed)
                listed.push_back((option.letter ? std::string("-") + option.letter + ", " : "") + "--" + option.name +
                                 (option.value ? std::string(" <") + option.value + ">" : ""));
        EXPECT_EQ(inHelp, listed);

        for (const CommandLineOption& option : rows) {
            const std::string name = option.name;
            // Looks through the whole table by name instead of asking just the current row, so if
            // a name has separate rows for the two programs, one row that applies is enough.
            const bool taken = std::any_of(rows.begin(), rows.end(), [&](const CommandLineOption& o) {
                return o.name == name && o.TakenBy(program);
            });
            // The option is given without its value on purpose. One that needs a value then fails
            // with another message, which does not matter here, because the check below looks for
            // "Unknown option" alone.
            const CommandLine line = ParseCommandLine({command, "--" + name}, program);
            EXPECT_EQ(line.err.find("Unknown option '" + name + "'") == std::string::npos, taken) << line.err;
        }
    }
}

// Runs one command line that succeeds and one that fails, to show that neither way through the
// parser relies on a Qt application.
TEST(CommandLine, NeedsNoApplicationObject)
{
    // A precondition for the rest: with an application object alive in this process, the two calls
    // would prove nothing. The test program's main and the tests run before this one must
    // therefore leave none behind.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(ParseCommandLine({"brixel", "--help"}).exitCode, 0);
    EXPECT_EQ(ParseCommandLine({"brixel", "--bogus"}).exitCode, 2);
}
