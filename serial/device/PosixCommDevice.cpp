// The termios backend: one open terminal device, an epoll set for the event wait, and a
// queue of its own that the main loop's look reads into: the look's one read both counts the
// input and takes it, so the handler's read that follows needs no system call.
// A hang-up (EPOLLHUP/EPOLLERR) is reported once as Lost and takes the device out of the set.
// The wait learns of errors, breaks and modem-line changes only from the driver's counters,
// looked at when bytes wake it: a line change alone wakes nothing, because waiting for one
// (TIOCMIWAIT) blocks in an ioctl that no close or stop can end. Writes are never waited for,
// so EV_TXEMPTY never fires; EV_RXFLAG would need the bytes read, so it never fires either.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "serial/device/CommDevice.h"
#include "serial/device/CustomRate.h"
#include "serial/device/DevicePathWatcher.h"
#include "serial/device/LineCounters.h"
#include "serial/device/LineSettings.h"
#include "serial/device/ReadTimeouts.h"
#include "serial/device/TtyDrivers.h"

namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Tags of the epoll set's members.
enum : std::uint32_t { kTagDevice = 1, kTagWake = 2, kTagStop = 3 };

bool NoModemLines(int error)
{
    return error == ENOTTY || error == EINVAL;
}

int SetModemLine(int fd, int line, serial::detail::LineAction action)
{
    if (action == serial::detail::LineAction::Leave)
        return 0;
    const unsigned long request = action == serial::detail::LineAction::Raise ? TIOCMBIS : TIOCMBIC;
    if (ioctl(fd, request, &line) == 0)
        return 0;
    return NoModemLines(errno) ? 0 : errno;
}

serial::detail::PlainTermios ToPlain(const termios& t)
{
    serial::detail::PlainTermios p;
    p.iflag = t.c_iflag;
    p.oflag = t.c_oflag;
    p.cflag = t.c_cflag;
    p.lflag = t.c_lflag;
    std::memcpy(p.cc, t.c_cc, sizeof p.cc);
    return p;
}

// Milliseconds left until `until`, rounded up so a wait never ends just short of it.
int MsUntil(Clock::time_point until)
{
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

class PosixCommDevice final : public CommDevice {
public:
    explicit PosixCommDevice(int fd) : fd_(fd) {}
    ~PosixCommDevice() override;

    // Exclusive use, raw line, the epoll set; 0 or errno.
    int Init();

    int SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) override;
    int SetCommState(const DCB& dcb) override;
    int SetCommTimeouts(const COMMTIMEOUTS& timeouts) override;
    int SetCommMask(std::uint32_t mask) override;
    CommWaitResult WaitCommEvent(std::uint32_t& mask, const CommStopEvent& stop) override;
    int WaitHandle() const override { return epoll_.get(); }
    CommWaitResult TakeCommEvent(std::uint32_t& mask) override;
    int InputHandle() const override { return fd_.get(); }
    CommWaitResult TakeInput(std::uint32_t& mask, bool& full) override;
    void LendInput(void* buffer, std::uint32_t size) override;
    void WatchArrivals(bool on) override;
    int ReadFile(void* buffer, std::uint32_t count, std::uint32_t& read) override;
    int WriteFile(const void* buffer, std::uint32_t count, std::uint32_t& written) override;
    int OutputHandle() const override { return output_.get() >= 0 ? output_.get() : fd_.get(); }
    int PurgeComm(std::uint32_t flags) override;
    int ClearCommError(std::uint32_t& errors, COMSTAT& stat) override;
    int GetCommModemStatus(std::uint32_t& status) override;
    std::unique_ptr<CommBlockingReader> OpenBlockingReader() override;

private:
    friend class PosixBlockingReader;
    // For the blocking reader: what the look queued, taken first; false when it held nothing.
    bool TakeAhead(void* buffer, std::uint32_t count, std::uint32_t& read);
    // For the blocking reader: `count` bytes it read from the driver; voids the count a wake kept.
    void CountTaken(std::uint64_t count);

    // Reads the driver's counters and folds new errors into the pending ones; false for a
    // device without counters. Called with mutex_ held.
    bool FoldCounters(serial::detail::LineCounters& now);
    // What a wake of the device means under the current mask; 0 when it means nothing.
    // `keepCount`: the input count it looked at answers the next ClearCommError.
    std::uint32_t EventsOnWake(bool keepCount);
    // The same for `waiting` bytes in the driver and our queue together; mutex_ held.
    std::uint32_t EventsFor(int waiting, bool keepCount);
    // Bytes in our own queue; mutex_ held.
    int Ahead() const { return aheadEnd_ - aheadBegin_; }
    // Moves up to `count` queued bytes to `out` (none when they are there already: `inPlace`,
    // the lent queue taken whole); mutex_ held.
    int TakeQueued(unsigned char* out, std::uint32_t count, bool& inPlace);
    // The device has gone (unplugged, pty master closed): nothing more will come from it, not
    // even the bytes it still held, and it is never waited on again. True the first time.
    bool Forget();
    // What the epoll set reported: the result that ends a wait, or nothing to wait on.
    // `changesAtStart` tells a mask change made during the wait from an earlier one.
    std::optional<CommWaitResult> Examine(const epoll_event* events, int n, std::uint64_t changesAtStart,
                                          std::uint32_t& mask, bool keepCount);

    UniqueFd fd_;
    UniqueFd epoll_;
    UniqueFd wake_;  // ends a pending wait when the mask changes
    // The device opened once more, for writing: non-blocking for good, whatever a read that
    // sleeps does with the status flags of fd_'s open file; -1 where it could not be opened.
    UniqueFd output_;
    bool exclusive_ = false;

    std::mutex mutex_;  // guards everything below up to the waiter's own state
    std::uint32_t mask_ = 0;
    std::uint64_t maskChanges_ = 0;
    bool waiting_ = false;
    bool wakeWritten_ = false;  // the wake eventfd may hold a count
    COMMTIMEOUTS timeouts_{0xFFFFFFFF, 0, 0, 0, 0};
    std::uint32_t inputSize_ = 0;
    bool hasCounters_ = true;
    serial::detail::LineCounters errorsSeen_;
    serial::detail::LineCounters eventsSeen_;
    std::uint32_t pendingErrors_ = 0;
    // Bytes taken out of the input queue by reads and purges, and the bytes received in all
    // (taken + waiting) when the wait last looked: a wake with no growth brought no new bytes.
    std::uint64_t taken_ = 0;
    std::uint64_t receivedSeen_ = 0;
    // The input count a wake on the loop just looked at, for the handler that follows at
    // once; -1 once anything may have taken bytes since. Bytes only come in meanwhile, and
    // those wake the loop again, so the figure never hides bytes from an event.
    int wakeCount_ = -1;
    // Input the loop's look has taken from the driver and no read has taken yet: the front
    // of the input queue, [aheadBegin_, aheadEnd_) of queue_. That is ahead_, or the reader's
    // lent buffer: a look that finds the queue empty reads there, and a read into that buffer
    // then finds the bytes in place. A lent queue always starts at the buffer's start.
    static constexpr int kAheadSize = 4096;
    unsigned char ahead_[kAheadSize];
    unsigned char* queue_ = ahead_;
    unsigned char* lent_ = nullptr;
    int lentSize_ = 0;  // at most kAheadSize: what it holds always fits in ahead_
    bool lookTookAll_ = false;  // the last look into the lent buffer left the driver empty
    int aheadBegin_ = 0;
    int aheadEnd_ = 0;

    // Only the waiting thread touches these.
    int stopFd_ = -1;
    std::uint64_t stopId_ = 0;  // of the stop event registered with epoll; 0 for none
    bool deviceWatched_ = true;
};

PosixCommDevice::~PosixCommDevice()
{
    // The tty may stay open elsewhere (a holder that takes no lock); exclusive mode must not outlive us.
    if (exclusive_)
        ioctl(fd_.get(), TIOCNXCL);
}

int PosixCommDevice::Init()
{
    const int fd = fd_.get();
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISCHR(st.st_mode))
        return ENOTTY;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return errno;  // ENOTTY: a character device that is no terminal (/dev/null)
    // The lock comes first: refused there, we leave the holder's tty exactly as it was.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno;
    // Before exclusive mode, which refuses every further open. Without /proc, writes share fd_.
    output_.reset(open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // Exclusive mode also keeps out programs that take no lock, but only the tty's last close
    // clears it. A pty's slave lives on while its master is open, so after a run killed before
    // its close could take the mode back, every later non-root open would fail with EBUSY: a
    // pty is held by the lock alone, which the kernel drops with the process.
    if (!serial::detail::IsPtySlave(st.st_rdev)) {
        if (ioctl(fd, TIOCEXCL) != 0)
            return errno;
        exclusive_ = true;
    }
    // A fresh handle starts with an empty input queue, whatever arrived before.
    if (tcflush(fd, TCIFLUSH) != 0)
        return errno;
    serial::detail::MakeRaw(t);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return errno;

    // Each errno is taken right at its call: a later call (or a close) would overwrite it.
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return errno;
    epoll_.reset(epoll);
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return errno;
    wake_.reset(wakeFd);
    // Edge-triggered: only new bytes wake the wait, bytes left unread do not.
    epoll_event dev{};
    dev.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
    dev.data.u32 = kTagDevice;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &dev) != 0)
        return errno;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = kTagWake;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0)
        return errno;

    serial::detail::LineCounters now;
    const int e = serial::detail::ReadLineCounters(fd, now);
    hasCounters_ = e == 0;
    errorsSeen_ = eventsSeen_ = now;
    return 0;
}

int PosixCommDevice::SetupComm(std::uint32_t inQueue, std::uint32_t outQueue)
{
    // The kernel's queues have fixed sizes; only the 80-percent mark depends on the input size.
    if (inQueue == 0 || outQueue == 0 || inQueue > INT_MAX || outQueue > INT_MAX)
        return EINVAL;
    std::lock_guard lock(mutex_);
    inputSize_ = inQueue;
    return 0;
}

int PosixCommDevice::SetCommState(const DCB& dcb)
{
    const int fd = fd_.get();
    termios current{};
    if (tcgetattr(fd, &current) != 0)
        return errno;
    serial::detail::LineSettings s;
    if (int e = serial::detail::BuildLineSettings(dcb, current, s))
        return e;
    if (s.customRate != 0) {
        if (int e = serial::detail::ApplyWithCustomRate(fd, ToPlain(s.tio), s.customRate))
            return e;
    } else if (tcsetattr(fd, TCSANOW, &s.tio) != 0) {
        return errno;
    }
    if (int e = SetModemLine(fd, TIOCM_DTR, s.dtr))
        return e;
    return SetModemLine(fd, TIOCM_RTS, s.rts);
}

int PosixCommDevice::SetCommTimeouts(const COMMTIMEOUTS& timeouts)
{
    std::lock_guard lock(mutex_);
    timeouts_ = timeouts;
    return 0;
}

int PosixCommDevice::SetCommMask(std::uint32_t mask)
{
    std::lock_guard lock(mutex_);
    mask_ = mask;
    ++maskChanges_;
    wakeCount_ = -1;
    if (waiting_) {
        std::uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0)
            return errno;
        wakeWritten_ = true;
    }
    return 0;
}

bool PosixCommDevice::FoldCounters(serial::detail::LineCounters& now)
{
    if (!hasCounters_)
        return false;
    if (int e = serial::detail::ReadLineCounters(fd_.get(), now)) {
        if (NoModemLines(e))
            hasCounters_ = false;
        return false;
    }
    pendingErrors_ |= serial::detail::ErrorsBetween(errorsSeen_, now);
    errorsSeen_ = now;
    return true;
}

std::uint32_t PosixCommDevice::EventsOnWake(bool keepCount)
{
    std::lock_guard lock(mutex_);
    int waiting = 0;
    if (ioctl(fd_.get(), TIOCINQ, &waiting) != 0 || waiting < 0)
        waiting = 0;
    return EventsFor(waiting + Ahead(), keepCount);
}

std::uint32_t PosixCommDevice::EventsFor(int waiting, bool keepCount)
{
    // Wakes also come from termios changes, flushes and repeated wake-ups for the same bytes.
    const std::uint64_t received = taken_ + std::uint64_t(waiting);
    const bool newBytes = received > receivedSeen_;
    receivedSeen_ = std::max(received, receivedSeen_);
    std::uint32_t fired = 0;
    serial::detail::LineCounters now;
    if (FoldCounters(now)) {
        fired |= serial::detail::EventsBetween(eventsSeen_, now);
        eventsSeen_ = now;
    }
    if (newBytes && waiting > 0)
        fired |= EV_RXCHAR;
    if (newBytes && inputSize_ > 0 && std::uint64_t(waiting) * 5 >= std::uint64_t(inputSize_) * 4)
        fired |= EV_RX80FULL;
    fired &= mask_;
    wakeCount_ = keepCount && (fired & EV_RXCHAR) ? waiting : -1;
    return fired;
}

CommWaitResult PosixCommDevice::WaitCommEvent(std::uint32_t& mask, const CommStopEvent& stop)
{
    std::uint64_t changesAtStart;
    {
        std::lock_guard lock(mutex_);
        wakeCount_ = -1;
        if (wakeWritten_) {
            // An earlier change is not ours; read only then, this runs once per chunk.
            std::uint64_t stale;
            [[maybe_unused]] ssize_t n = read(wake_.get(), &stale, sizeof stale);
            wakeWritten_ = false;
        }
        changesAtStart = maskChanges_;
        waiting_ = true;
    }
    struct NotWaiting {
        PosixCommDevice* self;
        ~NotWaiting()
        {
            std::lock_guard lock(self->mutex_);
            self->waiting_ = false;
        }
    } notWaiting{this};

    // Registered once per stop event; a new event may reuse an old one's fd number, so
    // it is told apart by its id, not its fd.
    if (stop.Id() != stopId_) {
        if (stopFd_ >= 0)
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stopFd_, nullptr);
        epoll_event st{};
        st.events = EPOLLIN;
        st.data.u32 = kTagStop;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop.Fd(), &st) != 0 && errno != EEXIST) {
            stopFd_ = -1;
            stopId_ = 0;
            return CommWaitResult::Failed;
        }
        stopFd_ = stop.Fd();
        stopId_ = stop.Id();
    }

    for (;;) {
        epoll_event events[3];
        const int n = epoll_wait(epoll_.get(), events, 3, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return CommWaitResult::Failed;
        }
        if (std::optional<CommWaitResult> result = Examine(events, n, changesAtStart, mask, false))
            return *result;
    }
}

CommWaitResult PosixCommDevice::TakeCommEvent(std::uint32_t& mask)
{
    mask = 0;
    epoll_event events[3];
    int n;
    do
        n = epoll_wait(epoll_.get(), events, 3, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return CommWaitResult::Failed;
    std::uint64_t changes;
    {
        std::lock_guard lock(mutex_);
        changes = maskChanges_;
        wakeCount_ = -1;
    }
    // The handlers run right after this on the same thread: the wake's count is theirs.
    if (std::optional<CommWaitResult> result = Examine(events, n, changes, mask, true))
        return *result;
    return CommWaitResult::Event;
}

CommWaitResult PosixCommDevice::TakeInput(std::uint32_t& mask, bool& full)
{
    mask = 0;
    full = false;
    std::lock_guard lock(mutex_);
    if (!deviceWatched_)
        return CommWaitResult::Event;  // gone: reported once already
    if (Ahead() == 0) {
        aheadBegin_ = aheadEnd_ = 0;
        queue_ = lent_ ? lent_ : ahead_;
    } else if (aheadBegin_ > 0) {
        std::memmove(queue_, queue_ + aheadBegin_, std::size_t(Ahead()));
        aheadEnd_ -= aheadBegin_;
        aheadBegin_ = 0;
    }
    const int room = (queue_ == ahead_ ? kAheadSize : lentSize_) - aheadEnd_;
    int inDriver = 0;
    if (room > 0) {
        ssize_t n;
        do
            n = ::read(fd_.get(), queue_ + aheadEnd_, std::size_t(room));
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            aheadEnd_ += int(n);
            lookTookAll_ = queue_ != ahead_ && n < room;
        } else if (n == 0 || errno != EAGAIN) {
            // A hung-up terminal reads as end of file or EIO: gone, as a hang-up on the wait is.
            Forget();
            return CommWaitResult::Lost;
        }
        full = n == room;
    } else {
        full = true;
    }
    // Filled up: what the driver holds beyond it is waiting too.
    if (full && (ioctl(fd_.get(), TIOCINQ, &inDriver) != 0 || inDriver < 0))
        inDriver = 0;
    mask = EventsFor(Ahead() + inDriver, true);
    return CommWaitResult::Event;
}

void PosixCommDevice::LendInput(void* buffer, std::uint32_t size)
{
    std::lock_guard lock(mutex_);
    if (queue_ != ahead_ && Ahead() > 0) {
        // The buffer goes back: what it still holds moves to our own queue.
        std::memcpy(ahead_, queue_ + aheadBegin_, std::size_t(Ahead()));
        aheadEnd_ = Ahead();
        aheadBegin_ = 0;
    }
    queue_ = ahead_;
    lent_ = buffer && size > 0 ? static_cast<unsigned char*>(buffer) : nullptr;
    lentSize_ = lent_ ? int(std::min<std::uint32_t>(size, kAheadSize)) : 0;
}

int PosixCommDevice::TakeQueued(unsigned char* out, std::uint32_t count, bool& inPlace)
{
    inPlace = false;
    const int take = std::min<int>(Ahead(), int(std::min<std::uint32_t>(count, INT_MAX)));
    if (take <= 0)
        return 0;
    unsigned char* from = queue_ + aheadBegin_;
    const int rest = Ahead() - take;
    if (queue_ != ahead_ && rest > 0) {
        // The lent buffer is the reader's again once this returns: the rest leaves it first,
        // before the bytes taken may overwrite it.
        std::memcpy(ahead_, from + take, std::size_t(rest));
        queue_ = ahead_;
        aheadBegin_ = 0;
        aheadEnd_ = rest;
    } else {
        inPlace = queue_ != ahead_ && out == from && rest == 0;
        aheadBegin_ += take;
        if (aheadBegin_ == aheadEnd_)
            aheadBegin_ = aheadEnd_ = 0;
    }
    // A read into the lent buffer finds them in place; elsewhere it may overlap the lent buffer.
    if (out != from)
        std::memmove(out, from, std::size_t(take));
    taken_ += std::uint64_t(take);
    wakeCount_ = -1;
    return take;
}

bool PosixCommDevice::Forget()
{
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd_.get(), nullptr);
    return std::exchange(deviceWatched_, false);
}

void PosixCommDevice::WatchArrivals(bool on)
{
    if (!deviceWatched_)
        return;
    epoll_event dev{};
    dev.events = (on ? EPOLLIN : 0u) | EPOLLET | EPOLLRDHUP;
    dev.data.u32 = kTagDevice;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd_.get(), &dev);
}

std::optional<CommWaitResult> PosixCommDevice::Examine(const epoll_event* events, int n,
                                                       std::uint64_t changesAtStart, std::uint32_t& mask,
                                                       bool keepCount)
{
    bool stopped = false, woken = false, device = false, lost = false;
    for (int i = 0; i < n; ++i) {
        switch (events[i].data.u32) {
        case kTagStop: stopped = true; break;
        case kTagWake: woken = true; break;
        case kTagDevice:
            if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                lost = Forget();
            } else if (deviceWatched_) {
                device = true;
            }
            break;
        }
    }
    if (stopped)
        return CommWaitResult::Stopped;
    if (lost) {
        mask = 0;
        return CommWaitResult::Lost;
    }
    if (woken) {
        std::lock_guard lock(mutex_);
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_.get(), &count, sizeof count);  // level-triggered
        wakeWritten_ = false;
        if (maskChanges_ != changesAtStart) {
            mask = 0;
            return CommWaitResult::Event;
        }
    }
    if (device && deviceWatched_) {
        if (std::uint32_t fired = EventsOnWake(keepCount)) {
            mask = fired;
            return CommWaitResult::Event;
        }
    }
    return std::nullopt;
}

int PosixCommDevice::ReadFile(void* buffer, std::uint32_t count, std::uint32_t& read)
{
    read = 0;
    if (count == 0)
        return 0;
    serial::detail::ReadPlan plan;
    auto* out = static_cast<unsigned char*>(buffer);
    bool lookHadAll = false;
    {
        std::lock_guard lock(mutex_);
        plan = serial::detail::PlanRead(timeouts_, count);
        // The front of the queue first: what the loop's look took from the driver.
        bool inPlace = false;
        read = std::uint32_t(TakeQueued(out, count, inPlace));
        lookHadAll = inPlace && lookTookAll_;
    }
    // Immediate, and the lent buffer holds all the look found: what came since brings a look
    // of its own, so the driver is not asked again.
    if (read == count || (read > 0 && plan.returnOnAny) || (lookHadAll && plan.immediate))
        return 0;
    // The clock only for plans that wait.
    const Clock::time_point start = plan.immediate ? Clock::time_point{} : Clock::now();
    Clock::time_point lastByte = start;
    for (;;) {
        ssize_t n;
        int error = 0;
        {
            // Under the lock, so the wait sees the queue and what was taken from it together.
            std::lock_guard lock(mutex_);
            wakeCount_ = -1;
            n = ::read(fd_.get(), out + read, count - read);
            if (n > 0)
                taken_ += std::uint64_t(n);
            else if (n < 0)
                error = errno;
        }
        if (n > 0) {
            read += static_cast<std::uint32_t>(n);
            // Immediate: one read takes what is there; looking again would only find the
            // queue empty, or bytes that bring an event of their own.
            if (read == count || plan.returnOnAny || plan.immediate)
                return 0;
            if (plan.gapMs)
                lastByte = Clock::now();
            continue;
        }
        if (n == 0)
            return read > 0 ? 0 : EIO;  // a hung-up terminal reads as end of file
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            return read > 0 ? 0 : error;  // the bytes already taken are not lost
        if (plan.immediate)
            return 0;

        int waitMs = -1;
        if (plan.totalMs) {
            const auto until = start + std::chrono::milliseconds(*plan.totalMs);
            if (Clock::now() >= until)
                return 0;
            waitMs = MsUntil(until);
        }
        if (plan.gapMs && read > 0) {
            const auto until = lastByte + std::chrono::milliseconds(*plan.gapMs);
            if (Clock::now() >= until)
                return 0;
            const int gapLeft = MsUntil(until);
            waitMs = waitMs < 0 ? gapLeft : std::min(waitMs, gapLeft);
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, waitMs) < 0 && errno != EINTR)
            return read > 0 ? 0 : errno;
    }
}

int PosixCommDevice::WriteFile(const void* buffer, std::uint32_t count, std::uint32_t& written)
{
    written = 0;
    if (count == 0)
        return 0;
    for (;;) {
        const ssize_t n = ::write(OutputHandle(), buffer, std::min<std::uint32_t>(count, INT_MAX));
        if (n >= 0) {
            written = std::uint32_t(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : errno;  // EAGAIN: the queue is full
    }
}

int PosixCommDevice::PurgeComm(std::uint32_t flags)
{
    // Reads and waits complete on their own here, so the abort flags have nothing to cancel.
    const bool tx = flags & PURGE_TXCLEAR, rx = flags & PURGE_RXCLEAR;
    if (!tx && !rx)
        return 0;
    const int which = tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH;
    std::lock_guard lock(mutex_);
    wakeCount_ = -1;
    int waiting = 0;
    if (rx && ioctl(fd_.get(), TIOCINQ, &waiting) != 0)
        return errno;
    if (tcflush(fd_.get(), which) != 0)
        return errno;
    taken_ += std::uint64_t(std::max(waiting, 0));
    if (rx) {
        taken_ += std::uint64_t(Ahead());
        aheadBegin_ = aheadEnd_ = 0;
        queue_ = ahead_;
    }
    return 0;
}

int PosixCommDevice::ClearCommError(std::uint32_t& errors, COMSTAT& stat)
{
    std::lock_guard lock(mutex_);
    int in = std::exchange(wakeCount_, -1);
    if (in < 0) {
        if (ioctl(fd_.get(), TIOCINQ, &in) != 0)
            return errno;
        in = std::max(in, 0) + Ahead();
    }
    stat.cbInQue = static_cast<std::uint32_t>(std::max(in, 0));
    // The wait keeps its own reading of the counters, so it still raises the event for these errors.
    serial::detail::LineCounters now;
    FoldCounters(now);
    errors = pendingErrors_;
    pendingErrors_ = 0;
    return 0;
}

int PosixCommDevice::GetCommModemStatus(std::uint32_t& status)
{
    status = 0;
    int lines = 0;
    if (ioctl(fd_.get(), TIOCMGET, &lines) != 0)
        return NoModemLines(errno) ? 0 : errno;
    if (lines & TIOCM_CTS)
        status |= MS_CTS_ON;
    if (lines & TIOCM_DSR)
        status |= MS_DSR_ON;
    if (lines & TIOCM_RNG)
        status |= MS_RING_ON;
    if (lines & TIOCM_CAR)
        status |= MS_RLSD_ON;
    return 0;
}

// Reads the device's own queue first, then the driver, and counts what it takes, so that the
// events the loop reports once it looks again see only bytes that came later.
// While a reader lives the loop's look is paused: the device's queue only shrinks, and nothing
// looks at the count but that look. So once the queue is empty the reader stops asking, and it
// counts what it reads on its own, handing the sum over when it goes: no lock per read.
class PosixBlockingReader final : public CommBlockingReader {
public:
    PosixBlockingReader(PosixCommDevice& device, std::unique_ptr<CommBlockingReader> read)
        : device_(device), read_(std::move(read))
    {
        device_.CountTaken(0);  // the count a wake kept is void from now on
    }
    ~PosixBlockingReader() override { device_.CountTaken(taken_); }
    CommReadResult Read(void* buffer, std::uint32_t count, bool block, std::uint32_t& read, int& error) override
    {
        error = 0;
        if (!aheadEmpty_) {
            if (device_.TakeAhead(buffer, count, read))
                return CommReadResult::Bytes;
            aheadEmpty_ = true;
        }
        const CommReadResult result = read_->Read(buffer, count, block, read, error);
        taken_ += read;
        return result;
    }
    void Wake() override { read_->Wake(); }

private:
    PosixCommDevice& device_;
    std::unique_ptr<CommBlockingReader> read_;
    bool aheadEmpty_ = false;
    std::uint64_t taken_ = 0;  // read from the driver, not yet counted by the device
};

std::unique_ptr<CommBlockingReader> PosixCommDevice::OpenBlockingReader()
{
    std::unique_ptr<CommBlockingReader> read = FdBlockingReader(fd_.get());
    if (!read)
        return nullptr;
    return std::make_unique<PosixBlockingReader>(*this, std::move(read));
}

bool PosixCommDevice::TakeAhead(void* buffer, std::uint32_t count, std::uint32_t& read)
{
    std::lock_guard lock(mutex_);
    bool inPlace = false;
    read = std::uint32_t(TakeQueued(static_cast<unsigned char*>(buffer), count, inPlace));
    return read > 0;
}

void PosixCommDevice::CountTaken(std::uint64_t count)
{
    std::lock_guard lock(mutex_);
    taken_ += count;
    wakeCount_ = -1;
}

class PosixCommDeviceFactory final : public CommDeviceFactory {
public:
    std::unique_ptr<CommDevice> Open(const std::string& name, int& error) override;
};

std::unique_ptr<CommDevice> PosixCommDeviceFactory::Open(const std::string& name, int& error)
{
    error = 0;
    if (name.empty() || name.find('\0') != std::string::npos) {
        error = ENOENT;
        return nullptr;
    }
    const std::string path = PortDevicePath(name);
    // Look before opening: the name comes from a settings file, and opening a FIFO or a
    // regular file could block or have effects. Open never creates or truncates either.
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : ENOTTY;
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto device = std::make_unique<PosixCommDevice>(fd);
    if ((error = device->Init()) != 0)
        return nullptr;
    return device;
}

}  // namespace

CommDeviceFactory& PosixCommDevices()
{
    static PosixCommDeviceFactory factory;
    return factory;
}
