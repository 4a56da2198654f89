/*
 * Runs the built program as a child process from a temporary folder of its own and waits for what
 * it does with time-outs instead of sleeps. The constructor fills the folder, Start watches it and
 * spawns the child, and the waiting methods then poll a descriptor: the pidfd for the end, inotify
 * for the settings file being opened, a pipe for output. Text read from the pipes is kept in
 * errors_ and output_, so asking again returns all of it. SetWrapper and StderrStreamId must be
 * called before Start, which uses the wrapper and the pipes as it finds them.
 */
#include "tests/program/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// A time-out of 0 tests without waiting, as the destructor does. A hang-up counts as ready too, so
// a closed pipe ends the wait and Drain then reports the close.
bool Await(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Whatever the pipe holds now, appended to `text`; false once the writer has closed it.
bool Drain(int fd, std::string& text)
{
    char buffer[4096];
    const int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK the read after the last byte would wait as long as the child keeps its
    // end open. The flag belongs to this end alone, so the child's writes still block as usual.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // An empty pipe that is still open gives -1 with EAGAIN; only end of file gives 0.
    return n != 0;
}

}  // namespace

std::map<std::string, std::string> NoDisplay()
{
    return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
}

ProgramRun::ProgramRun(const std::optional<std::string>& settings)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "brixel-program-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // The program finds its folder through /proc/self/exe: a hard link is enough.
    const std::string program = folder_ + "/brixel";
    // The link fails when the temporary folder is on another file system, hence the copy. A
    // symbolic link would not do, as /proc/self/exe resolves to its target.
    if (link(BRIXEL_PROGRAM, program.c_str()) != 0)
        std::filesystem::copy_file(BRIXEL_PROGRAM, program);
    if (settings) {
        std::ofstream out(folder_ + "/Brixel.xml", std::ios::binary);
        out << *settings;
    }
}

ProgramRun::~ProgramRun()
{
    // A pidfd turns readable when its process ends, so this branch is for a child still running:
    // it is killed and reaped before its folder goes. The other branch only collects one that has
    // ended; if AwaitExit did so already, waitpid just fails.
    if (pid_ > 0 && pidfd_ >= 0 && !Await(pidfd_, std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        AwaitExit(std::chrono::seconds(10));
    } else if (pid_ > 0) {
        waitpid(pid_, nullptr, WNOHANG);
    }
    for (int fd : {pidfd_, inotify_, stderr_, stdout_, stderrChild_, stdoutChild_})
        if (fd >= 0)
            close(fd);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

bool ProgramRun::Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
{
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch stands before the spawn, so even an immediate opening is queued. It reports other
    // files of the folder too, which is why AwaitSettingsRead compares names.
    if (inotify_ < 0 || inotify_add_watch(inotify_, folder_.c_str(), IN_OPEN) < 0)
        return false;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        // Each variable named in `env` is dropped here and only the non-empty ones come back
        // below: {"DISPLAY", ""} removes it, {"DISPLAY", ":4711"} replaces it.
        if (!env.count(var.substr(0, var.find('='))))
            vars.push_back(var);
    }
    for (const auto& [name, value] : env)
        if (!value.empty())
            vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    // StderrStreamId may have made the pipes already; the child must get those, or the identity
    // handed out would be wrong.
    if (stderrChild_ < 0 && !MakePipes())
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps descriptors 2 and 1 while the
    // originals close at the exec.
    posix_spawn_file_actions_adddup2(&actions, stderrChild_, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutChild_, STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");  // the current folder plays no part
    // No signal blocked or ignored, as a service manager starts it: a mask of the test
    // process's own would otherwise be the program's from its first instruction.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t terminations;
    sigemptyset(&terminations);
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&terminations, signal);
    posix_spawnattr_setsigdefault(&attr, &terminations);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string program = folder_ + "/brixel";
    std::vector<char*> argv;
    for (const std::string& arg : wrapper_)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = wrapper_.empty() ? posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data())
                                    : posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the read ends would never see end of file. The -1 keeps
    // the destructor from closing the number a second time.
    close(std::exchange(stderrChild_, -1));
    close(std::exchange(stdoutChild_, -1));
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
}

bool ProgramRun::MakePipes()
{
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(err[0]);
        close(err[1]);
        return false;
    }
    stderr_ = err[0];
    stderrChild_ = err[1];
    stdout_ = out[0];
    stdoutChild_ = out[1];
    return true;
}

std::string ProgramRun::StderrStreamId()
{
    struct stat st {};
    if ((stderrChild_ < 0 && !MakePipes()) || fstat(stderrChild_, &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool ProgramRun::AwaitSettingsRead(std::chrono::milliseconds timeout, const std::string& name)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Bounded by the time-out: each round waits for the next inotify event.
    while (Await(inotify_, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()))) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len && e->name == name)
                return true;
            // Records vary in length, the name being padded to e->len bytes, and one read can
            // return several.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

bool ProgramRun::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

// The child can be reaped only once, so the caller has to keep the status this returns.
std::optional<int> ProgramRun::AwaitExit(std::chrono::milliseconds timeout)
{
    if (pidfd_ < 0 || !Await(pidfd_, timeout))
        return std::nullopt;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string ProgramRun::Stderr()
{
    Drain(stderr_, errors_);
    return errors_;
}

std::vector<std::string> ProgramRun::StderrLines()
{
    std::vector<std::string> lines;
    const std::string text = Stderr();
    // "a\nb" gives "a" and "b", "a\n" gives "a" alone, and an empty text gives no line.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::optional<std::string> ProgramRun::AwaitStderrLine(const std::string& part, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool open = Drain(stderr_, errors_);
    // Bounded by the time-out: each round waits for more output.
    while (true) {
        // taken_ moves past lines that do not match as well. An unfinished last line is left until
        // its newline arrives, so no half line is compared.
        for (std::size_t newline; (newline = errors_.find('\n', taken_)) != std::string::npos;) {
            std::string line = errors_.substr(taken_, newline - taken_);
            taken_ = newline + 1;
            if (line.find(part) != std::string::npos)
                return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!open || left.count() <= 0 || !Await(stderr_, left))
            return std::nullopt;
        open = Drain(stderr_, errors_);
    }
}

std::string ProgramRun::Stdout()
{
    Drain(stdout_, output_);
    return output_;
}

bool ProgramRun::AwaitStderr(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Bounded by the time-out: each round waits for more output.
    while (Stderr().find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Await(stderr_, left))
            return false;
    }
    return true;
}

// A missing file reads as an empty string, the same as an empty one.
std::string ProgramRun::ReadSettings() const
{
    std::ifstream in(folder_ + "/Brixel.xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
