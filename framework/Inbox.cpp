#include "framework/Inbox.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <map>
#include <memory>

namespace framework::detail {
namespace {

const std::thread::id kMainThread = std::this_thread::get_id();

std::mutex registryMutex;
std::map<std::thread::id, std::unique_ptr<Inbox>>& Registry()
{
    // Never destroyed: inboxes live as long as the process.
    static auto* r = new std::map<std::thread::id, std::unique_ptr<Inbox>>();
    return *r;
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
    QMetaObject::invokeMethod(pump_, [this] { Drain(); }, Qt::QueuedConnection);
}

void Inbox::Call(WorkItem& item)
{
    std::unique_lock<std::mutex> lock(mutex_);
    item.done = false;
    queue_.push_back(&item);
    const bool wake = ClaimLoopWakeLocked();
    lock.unlock();
    cv_.notify_all();  // a ServeUntil on the owner thread
    if (wake)
        WakeLoop();
    lock.lock();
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

bool Inbox::Complete(WorkItem* item, std::unique_lock<std::mutex>&)
{
    if (item->posted) {
        delete item;
        return false;
    }
    item->done = true;  // the sender may return at once: item is not touched after this
    return true;
}

void Inbox::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    loopWakePending_ = false;
    while (!queue_.empty()) {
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
            if (Complete(item, lock)) {
                // Woken without our mutex held, the sender need not block on it again.
                lock.unlock();
                cv_.notify_all();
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->target == target) {
            WorkItem* item = *it;
            it = queue_.erase(it);
            if (Complete(item, lock))
                cv_.notify_all();
        } else {
            ++it;
        }
    }
}

void Inbox::ReplyCurrent()
{
    WorkItem* item = currentSent;
    if (!item || !currentInbox)
        return;
    currentSent = nullptr;
    std::unique_lock<std::mutex> lock(currentInbox->mutex_);
    item->replied = true;
    if (currentInbox->Complete(item, lock))
        currentInbox->cv_.notify_all();
}

bool Inbox::InSentMessage() { return currentSent != nullptr; }

}  // namespace framework::detail
