#pragma once
// Tells a caller, without polling and without waking on its own, when a device node that
// another program holds may be free. Two holds refuse our open, and each is waited for in
// the one way that this process's own refused attempts cannot disturb:
//  - the holder's lock (flock): a thread of its own blocks in the lock on a descriptor of the
//    node, and gives the lock back the moment it gets it. inotify would not do: our own
//    refused open (an open that succeeded, then a close) reports a close like the holder's.
//  - exclusive mode (TIOCEXCL), which refuses the open itself: inotify on the node, woken by
//    a close there. A refused open makes no event; the node cannot be opened to block in a lock.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class DeviceBusyWatcher {
public:
    enum class Hold {
        Lock,       // the open succeeded, its lock was refused (EWOULDBLOCK)
        Exclusive,  // the open itself was refused (EBUSY)
    };

    // Waits for nothing yet; throws std::system_error without eventfd, epoll or inotify.
    DeviceBusyWatcher();
    // Stops and joins what it runs.
    ~DeviceBusyWatcher();
    DeviceBusyWatcher(const DeviceBusyWatcher&) = delete;
    DeviceBusyWatcher& operator=(const DeviceBusyWatcher&) = delete;

    // Waits for the holder of the node at `path` (or at the end of its links) to let go,
    // instead of what was waited for before. A lock's holder that has taken exclusive mode
    // meanwhile is waited for as such. Throws std::system_error when it cannot wait (the node
    // gone, no thread, no watch); nothing is waited for then.
    void Wait(const std::string& path, Hold hold);
    // Ends the wait; Fd is quiet afterwards and stays so.
    void Stop();
    // From Wait until Stop, or until TakeFreed took the wake.
    bool Waiting() const { return mode_ != Mode::None; }
    // The hold waited for now (Lock may have turned into Exclusive); for tests.
    Hold WaitingFor() const { return mode_ == Mode::Lock ? Hold::Lock : Hold::Exclusive; }
    // Readable once the holder may have let go: an epoll descriptor over the thread's eventfd
    // and the inotify instance, the same for the watcher's life.
    int Fd() const { return fd_; }
    // Takes that readiness; true when the holder may have let go, which ends the wait. A
    // lock's node given up (unlinked) meanwhile ends it too, but false: the node at the path
    // now is another device, a pseudo-terminal's number perhaps another session's.
    bool TakeFreed();

    // The name of the thread that waits in a lock.
    static constexpr const char* kLockThreadName = "port busy wait";

private:
    enum class Mode { None, Lock, Exclusive };
    // What the lock's thread shares with the watcher.
    struct LockWait {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable exited;
        std::atomic<bool> stop{false};
        std::atomic<bool> nodeGone{false};  // the lock came with its node unlinked
        bool done = false;  // under mutex: the thread no longer waits and will not again
    };

    void WaitForLock(int fd);                      // takes fd
    void WaitForExclusive(const std::string& path);
    void EndWait();                                // Stop's work, Fd left as it is
    bool Drain();                                  // takes what Fd holds; true for a wake

    int fd_ = -1;        // epoll
    int eventFd_ = -1;   // written by the lock's thread
    int inotifyFd_ = -1;
    Mode mode_ = Mode::None;
    std::unique_ptr<LockWait> lock_;  // while the lock's thread runs or is to be joined
    int watch_ = -1;     // the node's inotify watch, while exclusive mode is waited for
    int keptOpen_ = -1;  // a descriptor of the node held through an exclusive wait (see Wait)
};
