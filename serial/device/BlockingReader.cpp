// The blocking read for a thread of its own: the file switched between a read that sleeps and
// reads on that do not, and a wake that no read can miss. A read decides by the file's
// O_NONBLOCK when it starts and again each time it is woken, so a wake sets O_NONBLOCK and then
// wakes whoever sleeps: a terminal by a rewrite of its settings, anything else by a signal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "serial/device/CommDevice.h"
#include "serial/device/CustomRate.h"

namespace {

// Its handler does nothing; installed without SA_RESTART, it ends a sleeping read with EINTR.
int WakeSignal() { return SIGRTMIN + 3; }

void InstallWakeHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(WakeSignal(), &action, nullptr);
    });
}

class FdReader final : public CommBlockingReader {
public:
    FdReader(int fd, int flags, bool tty) : fd_(fd), flags_(flags & ~O_NONBLOCK), tty_(tty) { InstallWakeHandler(); }
    ~FdReader() override { SetBlocking(false); }

    CommReadResult Read(void* buffer, std::uint32_t count, bool block, std::uint32_t& read, int& error) override;
    void Wake() override;

private:
    // While the reading thread is inside Read: where a signal finds it, and that it has left.
    class Inside {
    public:
        explicit Inside(FdReader& r) : r_(r)
        {
            r_.thread_.store(pthread_self(), std::memory_order_relaxed);
            r_.inside_ = true;
        }
        ~Inside()
        {
            r_.inside_ = false;
            // Only a wake that re-sends its signal waits to hear of it; a read costs no lock otherwise.
            if (!r_.resending_)
                return;
            { std::lock_guard lock(r_.mutex_); }
            r_.left_.notify_one();
        }

    private:
        FdReader& r_;
    };

    bool SetBlocking(bool on)
    {
        if (fcntl(fd_, F_SETFL, on ? flags_ : flags_ | O_NONBLOCK) != 0)
            return false;
        blocking_ = on;
        return true;
    }
    // Made blocking for the read about to start: a wake since the last look at the flag found
    // the file still non-blocking and set it so again, or finds it blocking now and the reader
    // already asleep. Only a look after the switch tells which: true when stopped.
    bool StoppedAfterSwitch()
    {
        if (!stop_)
            return false;
        SetBlocking(false);
        return true;
    }

    const int fd_;
    const int flags_;  // the file's status flags, O_NONBLOCK left out
    const bool tty_;
    bool blocking_ = false;  // the reading thread's
    std::atomic<bool> stop_{false};
    std::atomic<bool> inside_{false};
    std::atomic<bool> resending_{false};  // set before Wake first looks at inside_
    std::atomic<pthread_t> thread_{};
    std::mutex mutex_;
    std::condition_variable left_;
};

CommReadResult FdReader::Read(void* buffer, std::uint32_t count, bool block, std::uint32_t& read, int& error)
{
    read = 0;
    error = 0;
    Inside inside(*this);
    if (stop_)
        return CommReadResult::Woken;
    if (count == 0)
        return CommReadResult::Bytes;
    if (block != blocking_) {
        if (!SetBlocking(block)) {
            error = errno;
            return CommReadResult::Failed;
        }
        if (block && StoppedAfterSwitch())
            return CommReadResult::Woken;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, count);
        if (n > 0) {
            read = std::uint32_t(n);
            return CommReadResult::Bytes;
        }
        if (n == 0)
            return CommReadResult::Lost;  // a hung-up terminal, a pipe's writer gone
        const int e = errno;
        if (e != EINTR && e != EAGAIN)
            return e == EIO ? CommReadResult::Lost : (error = e, CommReadResult::Failed);
        if (stop_)
            return CommReadResult::Woken;
        if (e == EINTR)
            continue;
        if (!blocking_)
            return CommReadResult::Bytes;  // nothing waiting
        // Non-blocking without a wake: someone else sharing the file switched it.
        if (!SetBlocking(true)) {
            error = errno;
            return CommReadResult::Failed;
        }
        if (StoppedAfterSwitch())
            return CommReadResult::Woken;
    }
}

void FdReader::Wake()
{
    stop_ = true;
    // Every read that starts from now on, or is woken, finds nothing to sleep for.
    fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    // A terminal wakes each reader asleep on it when its settings are written.
    if (tty_ && serial::detail::RewriteLineSettings(fd_) == 0)
        return;
    // A signal may come just before the read it is meant to end: sent again until the reader
    // has left, each pause longer.
    std::unique_lock lock(mutex_);
    resending_ = true;
    auto pause = std::chrono::microseconds(50);
    while (inside_) {
        pthread_kill(thread_.load(std::memory_order_relaxed), WakeSignal());
        left_.wait_for(lock, pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

}  // namespace

std::unique_ptr<CommBlockingReader> FdBlockingReader(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK))
        return nullptr;
    return std::make_unique<FdReader>(fd, flags, isatty(fd) == 1);
}
