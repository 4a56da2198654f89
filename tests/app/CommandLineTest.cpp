// The command line, read before any application object exists.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/CommandLine.h"

using Mode = CommandLine::Run;

TEST(CommandLine, RunsAndSettingsFiles)
{
    const struct {
        std::vector<std::string> args;
        Mode run;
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
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.run, c.run) << line.err;
        EXPECT_EQ(line.settingsFile, c.file);
        EXPECT_EQ(line.out + line.err, "");
    }
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithExitZero)
{
    for (const char* option : {"--help", "-h"}) {
        const CommandLine line = ParseCommandLine({"brixel", option, "--headless"});
        EXPECT_EQ(line.run, Mode::Exit);
        EXPECT_EQ(line.exitCode, 0);
        EXPECT_EQ(line.err, "");
        EXPECT_EQ(line.out.rfind("Usage: brixel [--settings FILE] [--headless]\n", 0), 0u) << line.out;
        for (const char* listed : {"--settings <FILE>", "--headless", "--version", "-h, --help"})
            EXPECT_NE(line.out.find(listed), std::string::npos) << listed;
        EXPECT_EQ(line.out.find("platform"), std::string::npos) << "Qt's options stay hidden";
    }
    const CommandLine version = ParseCommandLine({"brixel", "--version"});
    EXPECT_EQ(version.run, Mode::Exit);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("Brixel ") + BRIXEL_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

TEST(CommandLine, AnythingElseIsOneLineAndTheUsageOnStderrWithExitTwo)
{
    const struct {
        std::vector<std::string> args;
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
        EXPECT_EQ(line.err, c.line + "\nUsage: brixel [--settings FILE] [--headless]   (brixel --help tells more)\n");
    }
}

// brixeld: only the headless run, so --headless changes nothing and the window's Qt options are
// unknown; its own name in every message.
TEST(CommandLine, BrixeldRunsHeadlessAlwaysAndRefusesTheWindowsOptions)
{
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
        EXPECT_EQ(line.err, c.line + "\nUsage: brixeld [--settings FILE]   (brixeld --help tells more)\n");
    }

    const CommandLine help = ParseCommandLine({"brixeld", "--help"}, Program::Service);
    EXPECT_EQ(help.run, Mode::Exit);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: brixeld [--settings FILE]\n", 0), 0u) << help.out;
    for (const char* listed : {"--settings <FILE>", "--version", "-h, --help"})
        EXPECT_NE(help.out.find(listed), std::string::npos) << listed;
    for (const char* hidden : {"--headless", "platform"})
        EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(ParseCommandLine({"brixeld", "--version"}, Program::Service).out,
              std::string("Brixel ") + BRIXEL_VERSION + "\n");
}

TEST(CommandLine, NeedsNoApplicationObject)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(ParseCommandLine({"brixel", "--help"}).exitCode, 0);
    EXPECT_EQ(ParseCommandLine({"brixel", "--bogus"}).exitCode, 2);
}
