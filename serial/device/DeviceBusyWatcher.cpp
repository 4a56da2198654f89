#include "serial/device/DeviceBusyWatcher.h"
#include "serial/device/DevicePathWatcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace {

// What tells a holder's going at the node: any close (the holder's, or the last of the
// descriptors that keep exclusive mode), and the node given up (unlinked: IN_ATTRIB for its
// link count; gone; moved). IN_IGNORED comes without asking.
constexpr std::uint32_t kNodeMask = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Interrupts the lock's thread in its blocking flock: a handler without SA_RESTART makes the
// call fail with EINTR. A real-time signal, which nothing else in the process uses.
int StopSignal() { return SIGRTMIN + 2; }

void OnStopSignal(int) {}

// The handler, set once for the process; 0 or why it cannot be.
int InstallStopHandler()
{
    static const int error = [] {
        struct sigaction old{};
        if (sigaction(StopSignal(), nullptr, &old) != 0)
            return errno;
        if (old.sa_handler != SIG_DFL && old.sa_handler != OnStopSignal)
            return EBUSY;  // someone else's: its flags may restart the call
        struct sigaction action{};
        action.sa_handler = OnStopSignal;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        return sigaction(StopSignal(), &action, nullptr) == 0 ? 0 : errno;
    }();
    return error;
}

// The lock's thread takes no signal meant for the process (those go to a thread that
// handles them), only its stop and the faults that belong to whoever causes them.
void MaskForLockThread()
{
    sigset_t set;
    sigfillset(&set);
    for (int s : {StopSignal(), SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP})
        sigdelset(&set, s);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

[[noreturn]] void Fail(int error, const char* call) { throw std::system_error(error, std::generic_category(), call); }

void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

DeviceBusyWatcher::DeviceBusyWatcher()
{
    try {
        eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (eventFd_ < 0)
            Fail(errno, "eventfd");
        inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0)
            Fail(errno, "inotify_init1");
        fd_ = epoll_create1(EPOLL_CLOEXEC);
        if (fd_ < 0)
            Fail(errno, "epoll_create1");
        for (int source : {eventFd_, inotifyFd_}) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = source;
            if (epoll_ctl(fd_, EPOLL_CTL_ADD, source, &e) != 0)
                Fail(errno, "epoll_ctl");
        }
    } catch (...) {
        for (int fd : {fd_, inotifyFd_, eventFd_})
            if (fd >= 0)
                close(fd);
        throw;
    }
}

DeviceBusyWatcher::~DeviceBusyWatcher()
{
    EndWait();
    close(fd_);
    close(inotifyFd_);
    close(eventFd_);
}

void DeviceBusyWatcher::Wait(const std::string& path, Hold hold)
{
    Stop();
    if (hold == Hold::Exclusive) {
        WaitForExclusive(path);
        return;
    }
    // Opened as the port opens it: without waiting for a carrier, and never our terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        WaitForLock(fd);
    else if (errno == EBUSY)
        WaitForExclusive(path);  // the holder has put its tty in exclusive mode since
    else
        Fail(errno, "open");
}

void DeviceBusyWatcher::WaitForLock(int fd)
{
    if (const int error = InstallStopHandler()) {
        close(fd);
        Fail(error, "sigaction");
    }
    auto wait = std::make_unique<LockWait>();
    LockWait* w = wait.get();
    const int eventFd = eventFd_;
    try {
        w->thread = std::thread([w, fd, eventFd] {
            MaskForLockThread();
            bool wake = false;
            // The stop is looked at before each call; a stop that comes just before the call
            // loses its signal, and Stop sends it again until this thread is done.
            while (!w->stop.load()) {
                if (flock(fd, LOCK_EX) == 0) {
                    flock(fd, LOCK_UN);  // at once: the lock is the port's to take
                    struct stat st{};
                    w->nodeGone.store(fstat(fd, &st) == 0 && st.st_nlink == 0);
                    wake = true;
                    break;
                }
                if (errno != EINTR) {
                    wake = true;  // a lock that cannot be waited for: the port's open will tell why
                    break;
                }
            }
            // Closed before the wake, so that the port's open finds the device as the holder left it.
            close(fd);
            {
                std::lock_guard<std::mutex> lock(w->mutex);
                w->done = true;
            }
            w->exited.notify_all();
            if (wake) {
                const std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = write(eventFd, &one, sizeof one);
            }
        });
    } catch (...) {
        close(fd);
        throw;
    }
    // As it shows in a list of the process's threads.
    pthread_setname_np(w->thread.native_handle(), kLockThreadName);
    lock_ = std::move(wait);
    mode_ = Mode::Lock;
}

void DeviceBusyWatcher::WaitForExclusive(const std::string& path)
{
    watch_ = inotify_add_watch(inotifyFd_, path.c_str(), kNodeMask);
    if (watch_ < 0)
        Fail(errno, "inotify_add_watch");
    mode_ = Mode::Exclusive;
    // The holder may have let go between the refused open and the watch: a look now, which
    // a refusal leaves without any event.
    const int probe = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        if (errno == EBUSY)
            return;  // still exclusive: a close will tell
        const int error = errno;
        Stop();
        Fail(error, "open");
    }
    int exclusive = 0;
    if (ioctl(probe, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        // Opened all the same: we are privileged. The descriptor is held until the wait ends,
        // so that its close is not taken for the holder's.
        keptOpen_ = probe;
        return;
    }
    close(probe);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(eventFd_, &one, sizeof one);
}

void DeviceBusyWatcher::Stop()
{
    EndWait();
    Drain();
}

void DeviceBusyWatcher::EndWait()
{
    if (lock_) {
        lock_->stop.store(true);
        // A signal sent before the thread enters flock is lost: sent again, bounded, until the
        // thread says it is done. Only a stop pays this; the first signal nearly always lands.
        constexpr int kSends = 5000;
        constexpr auto kResend = std::chrono::microseconds(200);
        {
            std::unique_lock<std::mutex> lock(lock_->mutex);
            for (int i = 0; i < kSends && !lock_->done; ++i) {
                pthread_kill(lock_->thread.native_handle(), StopSignal());
                lock_->exited.wait_for(lock, kResend, [&] { return lock_->done; });
            }
        }
        lock_->thread.join();
        lock_.reset();
    }
    if (watch_ >= 0) {
        inotify_rm_watch(inotifyFd_, watch_);  // before the close below, which would be an event
        watch_ = -1;
    }
    if (keptOpen_ >= 0) {
        CloseKeepingErrno(keptOpen_);
        keptOpen_ = -1;
    }
    mode_ = Mode::None;
}

bool DeviceBusyWatcher::TakeFreed()
{
    if (mode_ == Mode::None) {
        Drain();
        return false;
    }
    if (!Drain())
        return false;
    const bool nodeGone = lock_ && lock_->nodeGone.load();
    EndWait();
    Drain();  // the watch given up queues its IN_IGNORED
    return !nodeGone;
}

bool DeviceBusyWatcher::Drain()
{
    bool wake = false;
    std::uint64_t count = 0;
    if (read(eventFd_, &count, sizeof count) == sizeof count && count > 0)
        wake = true;
    ForEachInotifyEvent(inotifyFd_, [&](const inotify_event& e) {
        // Every event of the node's watch is a close or the node given up; an overflow may
        // have hidden one. A watch given up earlier leaves its IN_IGNORED behind.
        if ((e.mask & IN_Q_OVERFLOW) || (watch_ >= 0 && e.wd == watch_))
            wake = true;
    });
    return wake;
}
