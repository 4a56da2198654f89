// The program itself, as a user or a session starts and ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "tests/program/ProgramRun.h"

using namespace std::chrono_literals;

namespace {

// Variables that would point the child at a display or platform of the caller's.
std::map<std::string, std::string> NoDisplay()
{
    return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
}

}  // namespace

TEST(Program, EachTerminationSignalClosesTheWindowSavesAndExitsZero)
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // A value the window takes from the file, and no others: only a save writes them all.
        ProgramRun run("<Configuration><mainfrm><remotehost_Text>10.1.2.3</remotehost_Text></mainfrm></Configuration>");
        auto env = NoDisplay();
        env["QT_QPA_PLATFORM"] = "offscreen";
        ASSERT_TRUE(run.Start(env));
        ASSERT_TRUE(run.AwaitSettingsRead(20s)) << run.Stderr();
        ASSERT_TRUE(run.Signal(signal));
        const auto status = run.AwaitExit(20s);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
        const std::string saved = run.ReadSettings();
        for (const char* line : {"<FormVersion>0</FormVersion>\r\n", "<remotehost_Text>10.1.2.3</remotehost_Text>\r\n",
                                 "<cp_BaudRate>br9600</cp_BaudRate>\r\n", "<Baud_box_ItemIndex>7</Baud_box_ItemIndex>\r\n"})
            EXPECT_NE(saved.find(line), std::string::npos) << line << " missing in\n" << saved;
    }
}
