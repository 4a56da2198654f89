#include "framework/Inbox.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace framework::detail {
namespace {

// Qt's queued call orders the poster before the loop, but under a mutex ThreadSanitizer
// cannot see (Qt is not built with it); these two tell it so.
void HandedOver([[maybe_unused]] const void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}
void TakenOver([[maybe_unused]] const void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

const std::thread::id kMainThread = std::this_thread::get_id();

std::mutex registryMutex;
std::map<std::thread::id, std::unique_ptr<Inbox>>& Registry()
{
    // Never destroyed: inboxes live as long as the process.
    static auto* r = new std::map<std::thread::id, std::unique_ptr<Inbox>>();
    return *r;
}

// Each sending thread blocks in a read of its own pipe until its item is done. A pipe's
// wake-up is synchronous: the scheduler may run the sender on the waker's CPU instead of
// waking an idle one, which halves the cost of a hand-over.
struct SenderPipe {
    int fds[2] = {-1, -1};
    SenderPipe()
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~SenderPipe()
    {
        if (fds[0] >= 0) {
            close(fds[0]);
            close(fds[1]);
        }
    }
    SenderPipe(const SenderPipe&) = delete;
    SenderPipe& operator=(const SenderPipe&) = delete;
};
thread_local SenderPipe senderPipe;

// The sender of a done item goes on: its pipe, and the condition variable for a sender
// that could not use one.
void WakeSender(int fd, std::condition_variable& cv)
{
    if (fd >= 0) {
        const char byte = 1;
        ssize_t n;
        do
            n = write(fd, &byte, 1);
        while (n < 0 && errno == EINTR);
    }
    cv.notify_all();
}

// The item being handled on this thread, while it is a cross-thread send not yet replied.
thread_local WorkItem* currentSent = nullptr;
thread_local Inbox* currentInbox = nullptr;

}  // namespace

Inbox::Inbox(std::thread::id owner) : owner_(owner) {}

Inbox& Inbox::Main()
{
    // Looked up once: every hand-over asks for it.
    static Inbox& main = [] () -> Inbox& {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto& slot = Registry()[kMainThread];
        if (!slot)
            slot.reset(new Inbox(kMainThread));
        return *slot;
    }();
    return main;
}

Inbox& Inbox::Current()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& slot = Registry()[std::this_thread::get_id()];
    if (!slot)
        slot.reset(new Inbox(std::this_thread::get_id()));
    return *slot;
}

Inbox* Inbox::Of(std::thread::id id)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(id);
    return it == Registry().end() ? nullptr : it->second.get();
}

bool Inbox::ClaimLoopWakeLocked()
{
    // One wake-up event per batch; the loop drains everything queued by then.
    if (loopWakePending_)
        return false;
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (!pump_) {
        // A plain QObject living in the owner thread; it only receives the queued calls.
        pump_ = new QObject();
        if (owner_ == kMainThread)
            pump_->moveToThread(app->thread());
        else if (OnOwnerThread())
            pump_->moveToThread(QThread::currentThread());
    }
    loopWakePending_ = true;
    return true;
}

void Inbox::WakeLoop()
{
    // Outside our mutex: the woken loop takes it at once in Drain.
    const int fd = loopWriteFd_.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t n;
        do
            n = write(fd, &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1)
            return;
    }
    HandedOver(this);
    QMetaObject::invokeMethod(
        pump_,
        [this] {
            TakenOver(this);
            Drain();
        },
        Qt::QueuedConnection);
}

void Inbox::WatchLoopPipe()
{
    // On the owner thread, from its running loop: later wakes go through our pipe.
    if (loopWriteFd_.load() >= 0 || !QAbstractEventDispatcher::instance())
        return;
    QObject* pump;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pump = pump_;
    }
    auto* app = QCoreApplication::instance();
    // The application's own thread only: the notifier is the application's child.
    if (!app || !pump || pump->thread() != QThread::currentThread() || app->thread() != QThread::currentThread())
        return;
    if (loopPipe_[0] < 0 && pipe2(loopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        loopPipe_[0] = loopPipe_[1] = -1;
        return;
    }
    // Owned by the application: a later application gets a notifier of its own.
    auto* notifier = new QSocketNotifier(loopPipe_[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
        char bytes[64];
        [[maybe_unused]] ssize_t n = read(loopPipe_[0], bytes, sizeof bytes);
        Drain();
    });
    QObject::connect(notifier, &QObject::destroyed, [this] { loopWriteFd_.store(-1); });
    loopWriteFd_.store(loopPipe_[1]);
}

void Inbox::Call(WorkItem& item)
{
    const int readFd = senderPipe.fds[0];
    std::unique_lock<std::mutex> lock(mutex_);
    item.done = false;
    item.wakeFd = senderPipe.fds[1];
    queue_.push_back(&item);
    const bool wake = ClaimLoopWakeLocked();
    lock.unlock();
    cv_.notify_all();  // a ServeUntil on the owner thread
    if (wake)
        WakeLoop();
    if (readFd >= 0) {
        // One byte per done item; a byte left over from a cancelled wait is skipped.
        for (;;) {
            char byte;
            const ssize_t n = read(readFd, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            lock.lock();
            if (item.done)
                return;
            if (n != 1)
                break;
            lock.unlock();
        }
        item.wakeFd = -1;  // from now on only the condition variable
    } else {
        lock.lock();
    }
    cv_.wait(lock, [&] { return item.done; });
}

void Inbox::Post(std::function<void()> work, const void* target)
{
    // Posted items belong to the inbox: completing one deletes it.
    auto* item = new WorkItem();
    item->work = std::move(work);
    item->target = target;
    item->posted = true;
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(item);
    const bool wake = ClaimLoopWakeLocked();
    lock.unlock();
    cv_.notify_all();
    if (wake)
        WakeLoop();
}

int Inbox::Complete(WorkItem* item, std::unique_lock<std::mutex>&)
{
    if (item->posted) {
        delete item;
        return kNobody;
    }
    const int fd = item->wakeFd;
    item->done = true;  // the sender may return at once: item is not touched after this
    return fd;
}

void Inbox::Drain()
{
    WatchLoopPipe();
    std::unique_lock<std::mutex> lock(mutex_);
    loopWakePending_ = false;
    // Only what is queued now: work queued meanwhile (a sender woken by its reply comes
    // back at once) has claimed a wake of its own, so the loop gets its turn in between.
    for (std::size_t batch = queue_.size(); batch > 0 && !queue_.empty(); --batch) {
        WorkItem* item = queue_.front();
        queue_.pop_front();
        const bool posted = item->posted;
        const bool sent = !posted && item->sent;
        // The item may die as soon as it is replied to: run our own copy of the work.
        std::function<void()> work = std::move(item->work);
        lock.unlock();

        WorkItem* outerSent = currentSent;
        Inbox* outerInbox = currentInbox;
        currentSent = sent ? item : nullptr;
        currentInbox = this;
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        const bool replied = sent && currentSent == nullptr;
        currentSent = outerSent;
        currentInbox = outerInbox;

        lock.lock();
        if (!replied) {
            if (!posted)
                item->error = error;
            const int fd = Complete(item, lock);
            if (fd != kNobody) {
                // Woken without our mutex held, the sender need not block on it again.
                lock.unlock();
                WakeSender(fd, cv_);
                lock.lock();
            }
        }
    }
}

void Inbox::ServeUntil(const std::function<bool()>& ready)
{
    for (;;) {
        Drain();
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready())
            return;
        cv_.wait(lock, [&] { return !queue_.empty() || ready(); });
        if (queue_.empty() && ready())
            return;
    }
}

void Inbox::Wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

void Inbox::Cancel(const void* target)
{
    std::vector<int> senders;
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->target == target) {
            WorkItem* item = *it;
            it = queue_.erase(it);
            const int fd = Complete(item, lock);
            if (fd != kNobody)
                senders.push_back(fd);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (int fd : senders)
        WakeSender(fd, cv_);
}

void Inbox::ReplyCurrent()
{
    WorkItem* item = currentSent;
    if (!item || !currentInbox)
        return;
    currentSent = nullptr;
    std::unique_lock<std::mutex> lock(currentInbox->mutex_);
    item->replied = true;
    const int fd = currentInbox->Complete(item, lock);
    lock.unlock();
    if (fd != kNobody)
        WakeSender(fd, currentInbox->cv_);
}

bool Inbox::InSentMessage() { return currentSent != nullptr; }

}  // namespace framework::detail
