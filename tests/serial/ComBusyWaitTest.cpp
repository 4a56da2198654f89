// The wait for a held port, on real pseudo-terminals: held by another descriptor's lock, or
// in exclusive mode (which refuses only an unprivileged open: such cases run in a child that
// gives up root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "serial/CPort.h"
#include "serial/ComBusyWait.h"
#include "serial/EComPort.h"
#include "serial/device/DeviceBusyWatcher.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Unprivileged.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

bool Readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, int(timeout.count())) == 1 && (p.revents & POLLIN);
}

// The wake, taken as the caller takes it.
::testing::AssertionResult Freed(TComBusyWait& wait, std::chrono::milliseconds timeout = 5s)
{
    if (!Readable(wait.Fd(), timeout))
        return ::testing::AssertionFailure() << "Fd did not become readable";
    if (!wait.TakeFreed())
        return ::testing::AssertionFailure() << "readable, but TakeFreed said not freed";
    if (wait.Waiting())
        return ::testing::AssertionFailure() << "still waiting after the wake was taken";
    if (Readable(wait.Fd(), 0ms))
        return ::testing::AssertionFailure() << "Fd still readable after the wake was taken";
    return ::testing::AssertionSuccess();
}

// Another program's hold, by a descriptor of our own: flock tells descriptions apart, not processes.
class Holder {
public:
    explicit Holder(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0)
            throw std::system_error(errno, std::generic_category(), "holder");
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    int Fd() const { return fd_; }
    void Release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::set<pid_t> Tasks()
{
    std::set<pid_t> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        tasks.insert(pid_t(std::stol(task.path().filename().string())));
    return tasks;
}

std::set<pid_t> NewTasks(const std::set<pid_t>& before)
{
    std::set<pid_t> added;
    for (pid_t t : Tasks())
        if (!before.count(t))
            added.insert(t);
    return added;
}

// The new threads that wait in a lock (a sanitizer starts threads of its own).
std::set<pid_t> NewWaiters(const std::set<pid_t>& before)
{
    std::set<pid_t> waiters;
    for (pid_t t : NewTasks(before)) {
        std::ifstream comm("/proc/self/task/" + std::to_string(t) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == DeviceBusyWatcher::kLockThreadName)
            waiters.insert(t);
    }
    return waiters;
}

// A thread's voluntary context switches: each time it blocked, which is each time it woke after.
long VoluntarySwitches(pid_t task)
{
    std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

std::map<pid_t, long> SwitchesByTask()
{
    std::map<pid_t, long> all;
    for (pid_t t : Tasks())
        all[t] = VoluntarySwitches(t);
    return all;
}

// Switches made since `before` by the tasks that were there then and are still.
long SwitchesSince(const std::map<pid_t, long>& before)
{
    long sum = 0;
    for (const auto& [task, then] : SwitchesByTask())
        if (const auto was = before.find(task); was != before.end() && then >= 0 && was->second >= 0)
            sum += then - was->second;
    return sum;
}

// Whether the thread `task` of this process has ended, waited for on its pidfd; nothing where
// the kernel gives no pidfd of a thread (before 6.9).
std::optional<bool> ThreadEnds(pid_t task, std::chrono::milliseconds timeout = 5s)
{
    constexpr unsigned kPidfdThread = O_EXCL;
    const int fd = int(syscall(SYS_pidfd_open, task, kPidfdThread));
    if (fd < 0)
        return errno == ESRCH ? std::optional<bool>(true) : std::nullopt;
    const bool ended = Readable(fd, timeout);
    close(fd);
    return ended;
}

// Fails the whole test program rather than let a hang run into the test runner's time-out.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "watchdog: %s did not end within %llds\n", what, (long long)limit.count());
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The code an open of the port at `path` is refused with (0 when it opens).
int RefusedWith(const std::string& path)
{
    TComPort port(nullptr);
    port.SetPort(path);
    try {
        port.OpenPort();
        port.ClosePort();
        return 0;
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Failure(), TComFailure::Busy) << e.what();
        return e.WinErrorCode();
    }
}

}  // namespace

// The whole round as the bridge makes it: refused, wait, the holder goes, the port opens. In
// between, held for a while with our own refused opens, it wakes neither the caller nor itself.
TEST(ComBusyWait, ALockHeldElsewhereWakesItOnlyWhenLetGo)
{
    PtyPair pty;
    Holder holder(pty.SlavePath());
    const int code = RefusedWith(pty.SlavePath());
    ASSERT_EQ(code, EWOULDBLOCK);

    TComBusyWait wait;
    EXPECT_EQ(wait.Fd(), -1);
    EXPECT_FALSE(wait.Waiting());
    const std::set<pid_t> before = Tasks();
    wait.Wait(pty.SlavePath(), code);
    EXPECT_TRUE(wait.Waiting());
    ASSERT_GE(wait.Fd(), 0);
    const std::set<pid_t> added = NewWaiters(before);
    ASSERT_EQ(added.size(), 1u) << "one thread of its own";
    const pid_t waiter = *added.begin();

    // Our own attempts open and close the node, as the holder would when it goes.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(RefusedWith(pty.SlavePath()), EWOULDBLOCK);

    const pid_t self = pid_t(syscall(SYS_gettid));
    const auto all = SwitchesByTask();
    EXPECT_FALSE(Readable(wait.Fd(), 2s)) << "woke while the port was held";
    const auto now = SwitchesByTask();
    const long process = SwitchesSince(all);
    // The test's own poll is one; a wait that woke itself would count thousands a second. A
    // sanitizer's thread of its own wakes ten times a second.
    EXPECT_LE(process, 60) << "voluntary context switches of the process while held";
    EXPECT_LE(now.at(self) - all.at(self), 2) << "of the test's thread";
    EXPECT_LE(now.at(waiter) - all.at(waiter), 1) << "of the waiting thread (1 if it had not yet blocked)";
    EXPECT_TRUE(wait.Waiting());

    // Through the main loop, as the integrator watches it.
    bool freed = false;
    QSocketNotifier notifier(wait.Fd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { freed |= wait.TakeFreed(); });
    holder.Release();
    ASSERT_TRUE(RunLoopUntil([&] { return freed; }));
    EXPECT_FALSE(wait.Waiting());
    EXPECT_FALSE(Readable(wait.Fd(), 0ms));
    if (const auto ended = ThreadEnds(waiter)) {
        EXPECT_TRUE(*ended) << "the waiting thread still runs";
    }
    EXPECT_EQ(RefusedWith(pty.SlavePath()), 0) << "the wait left the lock behind";
}

// A holder already gone when the wait starts wakes it at once: the one refused open that came
// before is all the warning there is.
TEST(ComBusyWait, AHolderGoneBeforeTheWaitWakesItAtOnce)
{
    for (int code : {EWOULDBLOCK, EBUSY}) {
        SCOPED_TRACE(code);
        PtyPair pty;
        TComBusyWait wait;
        wait.Wait(pty.SlavePath(), code);
        EXPECT_TRUE(Freed(wait));
        EXPECT_EQ(RefusedWith(pty.SlavePath()), 0);
    }
}

// The held terminal goes (its master closed) before its holder lets go: the lock then comes
// on a node no longer at the path, where the kernel may have made another session's terminal
// with the same number. The wait ends without a freed port, so nothing opens that one.
TEST(ComBusyWait, ALockThatComesWithItsNodeGoneFreesNothing)
{
    auto pty = std::make_unique<PtyPair>();
    const std::string number = pty->SlavePath();
    Holder holder(number);
    TComBusyWait wait;
    wait.Wait(number, EWOULDBLOCK);
    pty.reset();
    holder.Release();  // the number is free from here on
    ASSERT_TRUE(Readable(wait.Fd(), 5s));
    EXPECT_FALSE(wait.TakeFreed()) << "freed: the caller would open whatever " << number << " is now";
    EXPECT_FALSE(wait.Waiting());
    EXPECT_FALSE(Readable(wait.Fd(), 0ms));
}

// Exclusive mode seen as root, who opens such a tty all the same: the wait's own look at the
// node keeps it open, and only another close wakes it.
TEST(ComBusyWait, ExclusiveModeWakesAtACloseOfTheNode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "an unprivileged open is refused here";
    enum class Close { AnotherOpener, TheHolder };
    for (Close how : {Close::AnotherOpener, Close::TheHolder}) {
        SCOPED_TRACE(how == Close::AnotherOpener ? "another opener" : "the holder");
        PtyPair pty;
        int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
        TComBusyWait wait;
        const std::set<pid_t> before = Tasks();
        wait.Wait(pty.SlavePath(), EBUSY);
        EXPECT_TRUE(NewWaiters(before).empty()) << "no thread for exclusive mode";
        EXPECT_FALSE(Readable(wait.Fd(), 300ms)) << "woke while exclusive";
        EXPECT_FALSE(wait.TakeFreed());
        EXPECT_TRUE(wait.Waiting());
        if (how == Close::AnotherOpener)
            close(open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        else
            close(std::exchange(holder, -1));
        EXPECT_TRUE(Freed(wait));
        if (holder >= 0)
            close(holder);
        ioctl(pty.Slave(), TIOCNXCL);
    }
}

// The real refusal: a process without privilege meets exclusive mode in the open itself.
// It waits, its own refused opens do not wake it, and the holder's close does. A lock wait
// that meets exclusive mode since waits for that instead.
TEST(ComBusyWait, AnUnprivilegedOpenRefusedInExclusiveModeWaitsForAClose)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set up the holder and give up privilege";
    PtyPair pty;
    ASSERT_EQ(fchmod(pty.Slave(), 0666), 0);
    ASSERT_EQ(ioctl(pty.Slave(), TIOCEXCL), 0);  // stays, as the pair keeps the slave open
    const Unprivileged nobody;
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    const std::string path = pty.SlavePath();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Tells each step as one byte ('a' armed, 'w' woke; a capital letter for a fault), and
        // ends with _exit: nothing here returns into the test.
        auto tell = [&](char c) {
            if (write(toParent[1], &c, 1) != 1)
                _exit(2);
        };
        auto awaitGo = [&] {
            char c;
            return Readable(toChild[0], 10s) && read(toChild[0], &c, 1) == 1;
        };
        if (!nobody.Become())
            _exit(4);
        {
            TComBusyWait wait;
            for (int code : {EBUSY, EWOULDBLOCK}) {
                const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0 || errno != EBUSY)
                    tell('R');  // not refused as exclusive
                if (fd >= 0)
                    close(fd);
                const std::set<pid_t> before = Tasks();
                try {
                    wait.Wait(path, code);
                } catch (const std::exception&) {
                    tell('T');
                    _exit(0);
                }
                if (!NewWaiters(before).empty())
                    tell('H');  // a thread: the lock wait did not turn to exclusive mode
                // Our own refused opens, as the port's open is refused.
                for (int i = 0; i < 5; ++i) {
                    const int again = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                    if (again >= 0 || errno != EBUSY)
                        tell('O');
                    if (again >= 0)
                        close(again);
                }
                if (Readable(wait.Fd(), 300ms))
                    tell('Q');  // woke while held
                tell('a');
                if (!awaitGo())
                    _exit(5);
                tell(Readable(wait.Fd(), 10s) && wait.TakeFreed() ? 'w' : 'N');
            }
        }
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    std::string told;
    auto hear = [&](char until) {
        char c = 0;
        while (Readable(toParent[0], 20s) && read(toParent[0], &c, 1) == 1) {
            told += c;
            if (c == until)
                return true;
        }
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        if (!hear('a'))
            break;
        // Another opener's close: the holder itself (the pair) stays.
        close(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (write(toChild[1], "g", 1) != 1 || !hear('w'))
            break;
    }
    close(toChild[1]);
    int status = 0;
    const int exited = int(syscall(SYS_pidfd_open, child, 0));
    if (exited < 0 || !Readable(exited, 10s) || waitpid(child, &status, WNOHANG) != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (exited >= 0)
        close(exited);
    close(toParent[0]);
    EXPECT_EQ(told, "awaw");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ioctl(pty.Slave(), TIOCNXCL);
}

TEST(ComBusyWait, StopWhileBlockedEndsTheThreadAndSignalsNothingAfter)
{
    PtyPair pty;
    Holder holder(pty.SlavePath());
    const std::set<pid_t> before = Tasks();
    {
        TComBusyWait wait;
        wait.Wait(pty.SlavePath(), EWOULDBLOCK);
        const std::set<pid_t> added = NewWaiters(before);
        ASSERT_EQ(added.size(), 1u);
        // Blocked in the lock by now, or about to be: both are stopped.
        EXPECT_FALSE(Readable(wait.Fd(), 100ms));
        const auto start = std::chrono::steady_clock::now();
        wait.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_FALSE(wait.Waiting());
        if (const auto ended = ThreadEnds(*added.begin())) {
            EXPECT_TRUE(*ended);
        }
        holder.Release();
        EXPECT_FALSE(Readable(wait.Fd(), 200ms)) << "signalled after the stop";
        EXPECT_FALSE(wait.TakeFreed());

        // The destructor stops a wait in the lock too.
        Holder again(pty.SlavePath());
        const std::set<pid_t> second = Tasks();
        wait.Wait(pty.SlavePath(), EWOULDBLOCK);
        ASSERT_EQ(NewWaiters(second).size(), 1u);
    }
    for (pid_t t : NewWaiters(before)) {
        if (const auto ended = ThreadEnds(t)) {
            EXPECT_TRUE(*ended) << "thread " << t << " outlived the wait";
        }
    }
}

// A wait started anew forgets the one before: its holder's going is no wake.
TEST(ComBusyWait, WaitReplacesTheWaitBefore)
{
    for (int firstCode : {EWOULDBLOCK, EBUSY}) {
        SCOPED_TRACE(firstCode);
        PtyPair first, second;
        auto firstHolder = std::make_unique<Holder>(first.SlavePath());
        Holder secondHolder(second.SlavePath());
        const int fd = firstCode == EBUSY ? firstHolder->Fd() : -1;
        if (fd >= 0) {
            ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
        }
        TComBusyWait wait;
        wait.Wait(first.SlavePath(), firstCode);
        wait.Wait(second.SlavePath(), EWOULDBLOCK);
        firstHolder.reset();
        EXPECT_FALSE(Readable(wait.Fd(), 200ms)) << "the replaced wait woke";
        secondHolder.Release();
        EXPECT_TRUE(Freed(wait));
        ioctl(first.Slave(), TIOCNXCL);
    }
}

TEST(ComBusyWait, WhatCannotBeWaitedForThrowsAndLeavesItQuiet)
{
    TComBusyWait wait;
    for (int code : {EWOULDBLOCK, EBUSY}) {
        SCOPED_TRACE(code);
        try {
            wait.Wait("/dev/brixel-no-such-port", code);
            ADD_FAILURE() << "waited for a node that is not there";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOENT) << e.what();
        }
        EXPECT_FALSE(wait.Waiting());
        if (wait.Fd() >= 0) {
            EXPECT_FALSE(Readable(wait.Fd(), 0ms));
        }
    }
    EXPECT_THROW(wait.Wait("/dev/null", EACCES), std::invalid_argument);
    EXPECT_FALSE(wait.Waiting());
}

// Stops racing the holder's going at every moment of the wait: before the thread is in the
// lock, while it is, as it takes it, after it signalled. None hangs, none leaves a thread, a
// lock or a wake behind.
TEST(ComBusyWait, AThousandWaitsAndStopsWithTheHolderGoingAtRandom)
{
    Watchdog watchdog(90s, "a thousand waits and stops");
    PtyPair pty;
    std::mt19937 random(20240611u);
    const std::set<pid_t> before = Tasks();
    TComBusyWait wait;
    int woke = 0;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        auto holder = std::make_unique<Holder>(pty.SlavePath());
        wait.Wait(pty.SlavePath(), EWOULDBLOCK);
        const unsigned plan = random() % 4;
        // A stretch of work of random length moves the holder's going and the stop against the
        // thread's steps; bounded in count.
        const unsigned spin = random() % 20000;
        std::atomic<unsigned> work{0};
        for (unsigned i = 0; i < spin; ++i)
            work.fetch_add(1, std::memory_order_relaxed);
        if (plan >= 1)
            holder.reset();
        if (plan == 3) {
            ASSERT_TRUE(Freed(wait)) << "cycle " << cycle;
            ++woke;
        } else {
            wait.Stop();
        }
        ASSERT_FALSE(wait.Waiting()) << "cycle " << cycle;
        ASSERT_FALSE(Readable(wait.Fd(), 0ms)) << "a wake left after the stop, cycle " << cycle;
        holder.reset();
        // Nothing of ours holds the lock once Stop or the wake returned.
        const int probe = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        ASSERT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock kept, cycle " << cycle;
        close(probe);
    }
    EXPECT_GT(woke, 0);
    for (pid_t t : NewWaiters(before)) {
        if (const auto ended = ThreadEnds(t)) {
            ASSERT_TRUE(*ended) << "thread " << t << " outlived its wait";
        }
    }
}
