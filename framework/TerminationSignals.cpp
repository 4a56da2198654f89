#include "framework/TerminationSignals.h"

#include <QSocketNotifier>
#include <dirent.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "framework/SysError.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

sigset_t Terminations(bool status)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals)
        sigaddset(&set, signal);
    if (status)
        sigaddset(&set, SIGUSR1);
    return set;
}

std::atomic<bool> caught{false};  // one instance at a time

// A thread of this process that would take one of the signals itself, or empty. The kernel
// gives each thread's blocked set as hex, bit n-1 for signal n; without /proc only the
// calling thread is looked at.
std::string ThreadTakingOne(const sigset_t& wanted)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        for (int signal = 1; signal < SIGRTMIN; ++signal)
            if (sigismember(&wanted, signal) == 1 && !sigismember(&mask, signal))
                return std::to_string(::gettid());
        return {};
    }
    std::string taking;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
        }
        if (!status)
            continue;  // ended meanwhile
        const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
        for (int signal = 1; signal < SIGRTMIN; ++signal)
            if (sigismember(&wanted, signal) == 1 && !(blocked & (1ull << (signal - 1))))
                taking = entry->d_name;
    }
    ::closedir(tasks);
    return taking;
}

}  // namespace

void BlockTerminationSignals(bool status)
{
    const sigset_t set = Terminations(status);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct TTerminationSignals::State {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(int)> handler;

    // On the loop's thread: one signal per turn, so they are handed on in the order they came
    // also when a handler runs a loop of its own.
    void Take()
    {
        signalfd_siginfo info {};
        if (::read(fd, &info, sizeof info) != sizeof info || !handler)
            return;
        const auto call = handler;  // it may replace itself
        Application().Guard([&] { call(static_cast<int>(info.ssi_signo)); });
    }
};

TTerminationSignals::TTerminationSignals(bool status) : state_(std::make_unique<State>())
{
    if (caught.load())
        throw Exception("Termination signals are caught already");
    const sigset_t set = Terminations(status);
    // One thread that takes them would take them for the process, before the loop hears them.
    if (const std::string thread = ThreadTakingOne(set); !thread.empty())
        throw Exception("Cannot catch termination signals: thread " + thread +
                        " of this process does not block them (BlockTerminationSignals must come before any thread)");
    // What came before this was made goes its former way: unblocked for a moment, it is taken
    // as it would have been taken then.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    sigset_t earlier;
    sigemptyset(&earlier);
    for (int signal = 1; signal < SIGRTMIN; ++signal)
        if (sigismember(&set, signal) == 1 && sigismember(&pending, signal) == 1)
            sigaddset(&earlier, signal);
    if (!sigisemptyset(&earlier)) {
        ::pthread_sigmask(SIG_UNBLOCK, &earlier, nullptr);
        ::pthread_sigmask(SIG_BLOCK, &earlier, nullptr);
    }
    state_->fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (state_->fd < 0)
        throw Exception("Cannot catch termination signals: " + SysErrorMessage(errno));
    state_->notifier = std::make_unique<QSocketNotifier>(state_->fd, QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [state = state_.get()] { state->Take(); });
    caught = true;
}

TTerminationSignals::~TTerminationSignals()
{
    state_->notifier.reset();
    signalfd_siginfo info {};
    while (::read(state_->fd, &info, sizeof info) == sizeof info) {
    }
    ::close(state_->fd);
    caught = false;
}

void TTerminationSignals::SetHandler(std::function<void(int)> handler) { state_->handler = std::move(handler); }
