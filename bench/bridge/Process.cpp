#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

constexpr int kCommandTimeoutMs = 10000;
constexpr int kKillTimeoutMs = 5000;

[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

cpu_set_t OneCpu(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits until the pidfd reports the end, then reaps. False on time-out.
bool WaitPidfd(int pidfd, pid_t pid, int timeoutMs, int& status)
{
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::vector<char*> ArgvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string Joined(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

std::string FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty())
            continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    throw std::runtime_error("program not found: " + name);
}

void RunCommand(const std::vector<std::string>& argv, int nsFd)
{
    std::vector<char*> args = ArgvOf(argv);
    pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid == 0) {
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        Fail("pidfd_open");
    }
    int status = 0;
    bool ended = WaitPidfd(pidfd, pid, kCommandTimeoutMs, status);
    if (!ended) {
        kill(pid, SIGKILL);
        WaitPidfd(pidfd, pid, kKillTimeoutMs, status);
    }
    close(pidfd);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + Joined(argv));
}

std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

CpuPin::CpuPin(int cpu)
{
    if (cpu < 0)
        return;
    if (sched_getaffinity(0, sizeof former_, &former_) != 0)
        Fail("sched_getaffinity");
    const cpu_set_t one = OneCpu(cpu);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        Fail("sched_setaffinity");
    pinned_ = true;
}

CpuPin::~CpuPin()
{
    if (pinned_)
        sched_setaffinity(0, sizeof former_, &former_);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipeStdin, bool pipeStdout, int cpu)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0)
        Fail("pipe");
    if (pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0)
        Fail("pipe");
    std::vector<char*> args = ArgvOf(argv);
    pid_ = fork();
    if (pid_ < 0)
        Fail("fork");
    if (pid_ == 0) {
        if (pipeStdin)
            dup2(inPipe[0], STDIN_FILENO);
        if (pipeStdout)
            dup2(outPipe[1], STDOUT_FILENO);
        if (cpu >= 0) {
            const cpu_set_t one = OneCpu(cpu);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    if (pipeStdin) {
        close(inPipe[0]);
        in_ = inPipe[1];
    }
    if (pipeStdout) {
        close(outPipe[1]);
        out_ = outPipe[0];
    }
    pidfd_ = PidfdOpen(pid_);
    if (pidfd_ < 0) {
        int saved = errno;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        errno = saved;
        Fail("pidfd_open");
    }
}

ChildProcess::~ChildProcess()
{
    CloseStdin();
    if (!reaped_) {
        syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        WaitExit(kKillTimeoutMs);
    }
    if (out_ >= 0)
        close(out_);
    if (pidfd_ >= 0)
        close(pidfd_);
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    for (int guard = 0; guard < 4096; ++guard) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

bool ChildProcess::WriteLine(const std::string& line)
{
    if (in_ < 0)
        return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

void ChildProcess::CloseStdin()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void ChildProcess::Terminate()
{
    // Through the pidfd, so the signal can only reach our own child.
    if (!reaped_)
        syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
}

bool ChildProcess::WaitExit(int timeoutMs)
{
    if (reaped_)
        return true;
    if (!WaitPidfd(pidfd_, pid_, timeoutMs, status_))
        return false;
    reaped_ = true;
    return true;
}

CpuSample ChildProcess::Cpu() const
{
    CpuSample sample;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t ns = 0;
        // A thread that ended while the folder was read has no file left: it is not counted.
        if (in >> ns)
            sample.threads[pid_t(std::atoi(task.path().filename().c_str()))] = ns;
    }
    if (sample.threads.empty())
        throw std::runtime_error("cannot read the threads of /proc/" + std::to_string(pid_));
    clockid_t clock;
    const int failed = clock_getcpuclockid(pid_, &clock);
    if (failed != 0) {
        errno = failed;  // returned, not set
        Fail("the CPU clock of " + std::to_string(pid_));
    }
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        Fail("the CPU clock of " + std::to_string(pid_));
    sample.processNs = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
    return sample;
}

CpuSpan CpuBetween(const CpuSample& before, const CpuSample& after)
{
    CpuSpan span;
    std::uint64_t ns = 0;
    for (const auto& [tid, now] : after.threads) {
        const auto then = before.threads.find(tid);
        ns += then == before.threads.end() ? now : now - std::min(now, then->second);
    }
    for (const auto& [tid, then] : before.threads)
        if (!after.threads.count(tid))
            ++span.ended;
    if (span.ended > 0)
        ns = after.processNs - std::min(after.processNs, before.processNs);
    span.seconds = double(ns) / 1e9;
    return span;
}

Memory ChildProcess::MemoryNow() const
{
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps_rollup");
    std::string key;
    while (in >> key) {
        long* into = key == "Rss:" ? &memory.rssKiB
                     : key == "Pss:" ? &memory.pssKiB
                     : key == "Private_Dirty:" ? &memory.privateDirtyKiB
                                               : nullptr;
        if (into)
            in >> *into;
        in.ignore(1 << 16, '\n');
    }
    return memory;
}

long long ChildProcess::WakeUps() const
{
    long long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        std::string key;
        while (in >> key) {
            if (key == "voluntary_ctxt_switches:") {
                long long n = 0;
                in >> n;
                total += n;
                break;
            }
            in.ignore(1 << 16, '\n');
        }
    }
    return total;
}

long ChildProcess::RssKiB() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

namespace {
long long SyscallEntryId()
{
    // The tracing file system is mounted on first use (perf does the same); as root only.
    if (access("/sys/kernel/tracing/events", F_OK) != 0 && geteuid() == 0)
        mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr);
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        long long id = -1;
        if (in >> id)
            return id;
    }
    return -1;
}
}  // namespace

SyscallCounter::SyscallCounter(pid_t pid)
{
    const long long id = SyscallEntryId();
    if (id < 0)
        return;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = pid_t(std::atoi(entry->d_name));
        if (tid <= 0)
            continue;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = std::uint64_t(id);
        attr.disabled = 0;
        const int fd = int(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd < 0) {
            for (int f : fds_)
                close(f);
            fds_.clear();
            break;
        }
        fds_.push_back(fd);
    }
    closedir(dir);
}

SyscallCounter::~SyscallCounter()
{
    for (int fd : fds_)
        close(fd);
}

long long SyscallCounter::Count() const
{
    if (fds_.empty())
        return -1;
    long long total = 0;
    for (int fd : fds_) {
        std::uint64_t value = 0;
        if (read(fd, &value, sizeof value) == ssize_t(sizeof value))
            total += static_cast<long long>(value);
    }
    return total;
}

}  // namespace bench
