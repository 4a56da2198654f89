#pragma once
// The real program run as a child process from a temporary program folder of its own.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Variables that would point the child at a display or platform of the caller's, removed.
std::map<std::string, std::string> NoDisplay();

class ProgramRun {
public:
    // A fresh folder holding a link to (or a copy of) the program, and `settings` as its
    // Brixel.xml unless nullopt.
    explicit ProgramRun(const std::optional<std::string>& settings);
    // Kills a child still running and removes the folder.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    const std::string& Folder() const { return folder_; }
    // The settings file beside the program.
    std::string SettingsPath() const { return folder_ + "/Brixel.xml"; }
    // Starts it with these variables changed (an empty value removes one) and these
    // arguments after the program's name; false on failure.
    bool Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {});
    // Starts run through `wrapper` (a program looked up on PATH and its arguments, which
    // then execs the program), as setpriv does.
    void SetWrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
    // Waits until the program has opened its settings file, `name` in the folder (it reads
    // it while the window is made, after its signal handling is set up).
    bool AwaitSettingsRead(std::chrono::milliseconds timeout, const std::string& name = "Brixel.xml");
    bool Signal(int signal);
    // The wait status once it ended within the time-out.
    std::optional<int> AwaitExit(std::chrono::milliseconds timeout);
    // What it wrote to stderr and stdout (complete once it has ended).
    std::string Stderr();
    // Stderr() split into lines, without their newlines.
    std::vector<std::string> StderrLines();
    // Waits for the next line on stderr, past those taken before, that holds `part`, and
    // takes it; nullopt at the time-out or when stderr closed without one. Lines skipped on
    // the way stay in Stderr().
    std::optional<std::string> AwaitStderrLine(const std::string& part, std::chrono::milliseconds timeout);
    // "device:inode" of the pipe the child gets as stderr, as JOURNAL_STREAM names a stream;
    // call before Start.
    std::string StderrStreamId();
    std::string Stdout();
    // Waits until what it wrote to stderr holds `text`.
    bool AwaitStderr(const std::string& text, std::chrono::milliseconds timeout);
    std::string ReadSettings() const;

private:
    bool MakePipes();

    std::string folder_;
    std::vector<std::string> wrapper_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int inotify_ = -1;
    int stderr_ = -1;
    int stdout_ = -1;
    int stderrChild_ = -1;  // the write ends, until the child has them
    int stdoutChild_ = -1;
    std::size_t taken_ = 0;  // where the lines AwaitStderrLine has not looked at begin
    std::string errors_;
    std::string output_;
};
