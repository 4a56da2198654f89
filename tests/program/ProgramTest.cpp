// The program itself, as a user or a session starts and ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "BrixelVersion.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/NotifySocket.h"

using namespace std::chrono_literals;

// The opening of the settings file is the cue for the signal: by then the program handles signals
// itself, so the test sees an orderly end and not the signal's default action. The signal may
// arrive while the window is still being made, and the save must be complete all the same.
TEST(Program, EachTerminationSignalClosesTheWindowSavesAndExitsZero)
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // A value the window takes from the file, and no others: only a save writes them all.
        ProgramRun run("<Configuration><mainfrm><remotehost_Text>10.1.2.3</remotehost_Text></mainfrm></Configuration>");
        // Left by a run killed while saving: the start removes it.
        std::ofstream(run.Folder() + "/.Brixel.xml.9999999.3.tmp") << "<Configuration><mai";
        auto env = NoDisplay();
        env["QT_QPA_PLATFORM"] = "offscreen";
        ASSERT_TRUE(run.Start(env));
        ASSERT_TRUE(run.AwaitSettingsRead(20s)) << run.Stderr();
        ASSERT_TRUE(run.Signal(signal));
        const auto status = run.AwaitExit(20s);
        ASSERT_TRUE(status) << "still running";
        // WIFEXITED is false when the signal itself killed the process, which would mean that no
        // handler ran.
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
        const std::string saved = run.ReadSettings();
        // The input is one line without any line break, so the \r\n looked for here can only come
        // from a save.
        for (const char* line : {"<FormVersion>0</FormVersion>\r\n", "<remotehost_Text>10.1.2.3</remotehost_Text>\r\n",
                                 "<cp_BaudRate>br9600</cp_BaudRate>\r\n", "<Baud_box_ItemIndex>7</Baud_box_ItemIndex>\r\n"})
            EXPECT_NE(saved.find(line), std::string::npos) << line << " missing in\n" << saved;
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(run.Folder()))
            names.insert(e.path().filename().string());
        // Comparing the whole set shows two things at once: the stale .tmp file is gone, and the
        // save has left no temporary file of its own.
        EXPECT_EQ(names, (std::set<std::string>{"Brixel.xml", "brixel"}));
    }
}

TEST(Program, AMalformedSettingsFileIsNamedOnStderrInOneLineBesideTheBox)
{
    const std::string broken = "<Configuration><mainfrm>\r\n";
    ProgramRun run(broken);
    auto env = NoDisplay();
    env["QT_QPA_PLATFORM"] = "offscreen";
    ASSERT_TRUE(run.Start(env));
    // The line comes before the box, which waits for a user: the run is ended here.
    ASSERT_TRUE(run.AwaitStderr("Brixel: ", 20s)) << run.Stderr();
    // The first wait can return when only the start of the line has arrived; the line is cut out
    // below once a newline has come as well.
    ASSERT_TRUE(run.AwaitStderr("\n", 20s)) << run.Stderr();
    const std::string out = run.Stderr();
    const std::string line = out.substr(out.find("Brixel: "), out.find('\n', out.find("Brixel: ")) - out.find("Brixel: "));
    EXPECT_NE(line.find("Brixel.xml"), std::string::npos) << line;
    // The file that could not be read is left as the user wrote it. The child is still showing its
    // box at this point, and the destructor of `run` kills it.
    EXPECT_EQ(run.ReadSettings(), broken);
}

TEST(Program, WithoutADisplayOneLineNamesTheProblemAndTheExitCodeIsOne)
{
    struct stat st {};
    // The second case needs a display number without a server. If this machine happens to have a
    // socket for 4711, that case alone is skipped below.
    const bool display4711 = stat("/tmp/.X11-unix/X4711", &st) == 0;
    const struct {
        const char* what;
        std::map<std::string, std::string> set;
        std::string line;  // the whole output; empty: only its start is fixed
        std::string start;
    } cases[] = {
        {"DISPLAY unset", {}, "Brixel: no display: DISPLAY is not set\n", ""},
        {"no server at DISPLAY", {{"DISPLAY", ":4711"}}, "Brixel: no display: cannot open display \":4711\"\n", ""},
        // Qt tries Wayland first by itself, then falls back to xcb: both are named.
        {"WAYLAND_DISPLAY set, no platform asked for",
         {{"WAYLAND_DISPLAY", "brixel-test-none"}},
         "",
         "Brixel: no display: DISPLAY is not set, and "},
        // Whether the Wayland plugin is installed or not, it is named.
        {"Wayland without a compositor",
         {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "brixel-test-none"}},
         "",
         "Brixel: no display: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.set.count("DISPLAY") && display4711)
            continue;
        ProgramRun run(std::nullopt);
        auto env = NoDisplay();
        // NoDisplay marks all four variables for removal, and a case gives back only those it is
        // about, so nothing of the caller's own session decides the result.
        for (const auto& [name, value] : c.set)
            env[name] = value;
        ASSERT_TRUE(run.Start(env));
        const auto status = run.AwaitExit(20s);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        const std::string out = run.Stderr();
        if (!c.line.empty()) {
            EXPECT_EQ(out, c.line);
        } else {
            // rfind with position 0 can match only at the very start, so this is a test for a
            // prefix.
            EXPECT_EQ(out.rfind(c.start, 0), 0u) << out;
            EXPECT_NE(out.find("wayland"), std::string::npos) << out;
            // The first newline being the last character means exactly one line: "a\n" has it at 1
            // with size 2, while "a\nb\n" has it at 1 with size 4 and fails.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        }
        EXPECT_FALSE(run.ReadSettings().size()) << "nothing is written";
    }
}

TEST(Program, TheCommandLineAnswersWithoutADisplayOrTheSettingsFile)
{
    const std::string usage = "Usage: brixel [--settings FILE] [--headless] [OPTION...]";
    // An answer that was asked for goes to stdout with code 0, a usage error to stderr with code
    // 2, and the other stream stays empty each time.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;  // the start of stdout
        std::string err;  // all of stderr
    } cases[] = {
        {{"--help"}, 0, usage + "\n", ""},
        {{"--version"}, 0, std::string("brixel ") + BRIXEL_VERSION_TEXT + "\n", ""},
        {{"--headless", "--bogus"}, 2, "", "Brixel: Unknown option 'bogus'.\n" + usage + "   (brixel --help tells more)\n"},
        {{"--settings"}, 2, "", "Brixel: Missing value after '--settings'.\n" + usage + "   (brixel --help tells more)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        ProgramRun run(std::nullopt);
        // No platform is set here, not even offscreen, so a command that tried to open a window
        // would fail instead of answering.
        ASSERT_TRUE(run.Start(NoDisplay(), c.args));
        const auto status = run.AwaitExit(20s);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), c.code);
        const std::string out = run.Stdout();
        // An empty prefix would match any output, so the cases that expect nothing on stdout
        // compare the whole text.
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        }
        EXPECT_EQ(run.Stderr(), c.err);
        EXPECT_FALSE(std::filesystem::exists(run.Folder() + "/Brixel.xml")) << "nothing is written";
    }
}

TEST(Program, WithSettingsTheWindowLoadsAndSavesThatFileAndNotTheOneBesideIt)
{
    ProgramRun run(std::nullopt);
    const std::string file = run.Folder() + "/Lab.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(file) << "<Configuration><mainfrm><remotehost_Text>10.1.2.3</remotehost_Text></mainfrm></Configuration>";
    auto env = NoDisplay();
    env["QT_QPA_PLATFORM"] = "offscreen";
    ASSERT_TRUE(run.Start(env, {"--settings", file}));
    ASSERT_TRUE(run.AwaitSettingsRead(20s, "Lab.xml")) << run.Stderr();
    ASSERT_TRUE(run.Signal(SIGTERM));
    const auto status = run.AwaitExit(20s);
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
    std::ifstream in(file, std::ios::binary);
    const std::string saved(std::istreambuf_iterator<char>(in), {});
    for (const char* line : {"<FormVersion>0</FormVersion>\r\n", "<remotehost_Text>10.1.2.3</remotehost_Text>\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " missing in\n" << saved;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(run.Folder()))
        names.insert(e.path().filename().string());
    // Brixel.xml is not in the set: neither the start nor the save has created the default file
    // beside the program.
    EXPECT_EQ(names, (std::set<std::string>{"Lab.xml", "brixel"}));
}

TEST(Program, ASignalWithTheSettingsFileSpoiltWritesTheFailedSaveOnStderrAndExitsZero)
{
    // Nobody is there to click at log-out: a box would hold the process until it is killed.
    const struct {
        const char* what;
        // `spoil` replaces the settings file behind the running program, and `untouched` tells
        // afterwards whether the failed save left that replacement alone.
        std::function<void(const std::string&)> spoil;
        std::function<bool(const std::string&)> untouched;
    } cases[] = {
        {"garbage",
         [](const std::string& f) { std::ofstream(f, std::ios::trunc) << "<Configuration><mainfrm"; },
         [](const std::string& f) {
             std::ifstream in(f);
             return std::string(std::istreambuf_iterator<char>(in), {}) == "<Configuration><mainfrm";
         }},
        {"a folder",
         [](const std::string& f) { std::filesystem::remove(f), std::filesystem::create_directory(f); },
         [](const std::string& f) { return std::filesystem::is_directory(f) && std::filesystem::is_empty(f); }},
        {"a fifo",
         [](const std::string& f) { std::filesystem::remove(f), ::mkfifo(f.c_str(), 0644); },
         [](const std::string& f) { return std::filesystem::is_fifo(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run("<Configuration><mainfrm><remotehost_Text>10.1.2.3</remotehost_Text></mainfrm></Configuration>");
        // Spoilt once the window is up: READY=1 comes after the show.
        NotifySocket notify;
        auto env = NoDisplay();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["NOTIFY_SOCKET"] = notify.Path();
        ASSERT_TRUE(run.Start(env));
        ASSERT_TRUE(notify.AwaitLine("READY=1", 20s)) << run.Stderr();
        const std::string file = run.Folder() + "/Brixel.xml";
        // Each kind breaks the save in another way: text that does not parse, a folder in the
        // file's place, and a fifo, where a plain open would wait for somebody at the other end
        // and hold up the exit.
        c.spoil(file);
        ASSERT_TRUE(run.Signal(SIGTERM));
        const auto status = run.AwaitExit(20s);
        ASSERT_TRUE(status) << "still running: waiting for a click?";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        // The failed save is reported but does not change the exit code; the end was asked for by
        // the signal.
        EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
        // Qt's own notes aside (a missing XDG_RUNTIME_DIR), one line of ours.
        const std::string out = run.Stderr();
        std::vector<std::string> ours;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("QStandardPaths: ", 0) != 0)
                ours.push_back(line);
        ASSERT_EQ(ours.size(), 1u) << out;
        EXPECT_EQ(ours[0].rfind("Brixel: ", 0), 0u) << out;
        EXPECT_TRUE(c.untouched(file));
        // No wait is needed: the process has ended, so whatever it had to send has been sent.
        EXPECT_TRUE(notify.AwaitLine("STOPPING=1", 0s));
    }
}

// Unlike a signal to a running window, which ends in 0, this one ends in 1, because the start had
// already failed. Waiting for the message first makes sure the signal meets the box and not an
// earlier stage.
TEST(Program, ASignalEndsTheBoxOfAFailedStartWithoutAClick)
{
    ProgramRun run("<Configuration><mainfrm");
    auto env = NoDisplay();
    env["QT_QPA_PLATFORM"] = "offscreen";
    ASSERT_TRUE(run.Start(env));
    // The line goes out as the box is shown.
    ASSERT_TRUE(run.AwaitStderr("Invalid XML file", 20s)) << run.Stderr();
    ASSERT_TRUE(run.Signal(SIGTERM));
    const auto status = run.AwaitExit(20s);
    ASSERT_TRUE(status) << "still running: waiting for a click?";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(run.ReadSettings(), "<Configuration><mainfrm");
}
