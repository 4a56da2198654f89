#pragma once
// Work handed to a thread that runs an event loop: synchronised calls and sent
// messages. The sender blocks until the work has run or was replied to early.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace framework::detail {

struct WorkItem {
    std::function<void()> work;
    const void* target = nullptr;  // message target the work belongs to, for cancelling
    bool sent = false;             // a message sent from another thread (InSendMessage)
    bool posted = false;           // owned by the inbox, nobody waits for it
    bool done = false;             // guarded by the inbox mutex
    bool replied = false;          // done through an early reply
    std::exception_ptr error;      // raised by work, re-thrown in the sender
    int wakeFd = -1;               // the sender's pipe, written once when done; -1 for none
};

class Inbox {
public:
    // The inbox of the main thread (the one that ran static initialisation).
    static Inbox& Main();
    // The inbox of the calling thread, made on first use.
    static Inbox& Current();
    // The inbox of another thread, or null when that thread has none.
    static Inbox* Of(std::thread::id id);

    std::thread::id Owner() const { return owner_; }
    bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }

    // From another thread: queue the item and block until it is done or replied.
    void Call(WorkItem& item);
    // Fire and forget; the work runs later on the owner thread. Only tests post: the
    // programs' hand-overs are all sent.
    void Post(std::function<void()> work, const void* target = nullptr);
    // On the owner thread: run the work queued so far, not what is queued meanwhile.
    void Drain();
    // On the owner thread: block until ready() holds, serving queued work meanwhile.
    void ServeUntil(const std::function<bool()>& ready);
    // Wakes a ServeUntil so that it looks at its condition again.
    void Wake();
    // Completes queued items of a target that is going away, without running them.
    void Cancel(const void* target);

    // Early reply for the sent message being handled on this thread.
    static void ReplyCurrent();
    static bool InSentMessage();

private:
    explicit Inbox(std::thread::id owner);
    static constexpr int kNobody = -2;
    // Marks a waited-for item done and returns the pipe to wake its sender by (the caller
    // wakes it after unlocking), or deletes a posted one and returns kNobody.
    int Complete(WorkItem* item, std::unique_lock<std::mutex>& lock);
    // True when the caller must wake the owner's Qt loop (once per batch).
    bool ClaimLoopWakeLocked();
    void WakeLoop();
    // Sets up the pipe the owner's loop watches, once that loop runs.
    void WatchLoopPipe();

    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WorkItem*> queue_;
    bool loopWakePending_ = false;
    QObject* pump_ = nullptr;
    int loopPipe_[2] = {-1, -1};         // owner thread only; kept for the process's life
    std::atomic<int> loopWriteFd_{-1};  // while a notifier watches loopPipe_[0]
};

}  // namespace framework::detail
