#pragma once
// Child processes of the benchmark: started by fork/exec, watched through a pidfd,
// measured from /proc, ended by their own PID only.
#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The CPU time each thread of a process has run so far, in nanoseconds, as the scheduler
// accounts it (/proc/PID/task/TID/schedstat), not in clock ticks.
struct CpuSample {
    std::map<pid_t, std::uint64_t> threads;
    // The process's CPU clock (the same accounting, with the time of ended threads kept).
    std::uint64_t processNs = 0;
};

// CPU time between two samples of one process: the threads' sum, a thread that started
// meanwhile whole. Where a thread ended meanwhile (`ended` counts those), its time left
// that sum: then the process's clock tells it.
struct CpuSpan {
    double seconds = 0;
    int ended = 0;
};
CpuSpan CpuBetween(const CpuSample& before, const CpuSample& after);

// A process's memory from /proc/PID/smaps_rollup, in KiB; -1 where unreadable.
struct Memory {
    long rssKiB = -1, pssKiB = -1, privateDirtyKiB = -1;
};

// The full path of `name` found on PATH; throws when absent.
std::string FindProgram(const std::string& name);

// Runs a short command to its end (bounded); throws unless it exits with 0.
// nsFd >= 0: the child enters that network namespace first.
void RunCommand(const std::vector<std::string>& argv, int nsFd = -1);

// The CPUs this process may run on, in ascending order.
std::vector<int> AllowedCpus();

// Keeps the calling thread, and the threads it starts meanwhile, on one CPU; the
// thread's former set comes back at the end. cpu < 0: changes nothing.
class CpuPin {
public:
    explicit CpuPin(int cpu);
    ~CpuPin();
    CpuPin(const CpuPin&) = delete;
    CpuPin& operator=(const CpuPin&) = delete;

private:
    bool pinned_ = false;
    cpu_set_t former_{};
};

class ChildProcess {
public:
    // argv[0] must be a full path. Pipes for stdin/stdout on request. cpu >= 0: the
    // child and all its threads run on that CPU only.
    ChildProcess(const std::vector<std::string>& argv, bool pipeStdin, bool pipeStdout, int cpu = -1);
    // Kills the child by its PID if still running, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Reads one line of the child's stdout; false on end of file or time-out.
    bool ReadLine(std::string& line, int timeoutMs);
    // Writes one line to the child's stdin; false when it cannot take it.
    bool WriteLine(const std::string& line);
    // Closing stdin is the bridge host's request to end.
    void CloseStdin();
    void Terminate();
    // Waits for the end; false on time-out. The exit status is kept.
    bool WaitExit(int timeoutMs);
    bool Exited() const { return reaped_; }
    int Status() const { return status_; }

    // Each thread's CPU time so far, in nanoseconds.
    CpuSample Cpu() const;
    Memory MemoryNow() const;
    // Times any of its threads went to sleep and was woken (voluntary context switches).
    long long WakeUps() const;
    // Resident memory now, in KiB.
    long RssKiB() const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = 0;
};

// Counts the system calls a running process makes, all its threads so far together,
// through the kernel's syscall-entry tracepoint. Not meant for timed runs: a traced task
// takes the slower way into every call.
class SyscallCounter {
public:
    explicit SyscallCounter(pid_t pid);
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    // Whether the counters could be set up (root or a permissive perf_event_paranoid).
    bool Ok() const { return !fds_.empty(); }
    // Calls since the counter was made; -1 when not Ok.
    long long Count() const;

private:
    std::vector<int> fds_;
};

}  // namespace bench
