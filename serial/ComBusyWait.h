#pragma once
// Waits, without polling, until a port that another program holds may be free: wakes when
// its holder lets go, never for this process's own attempts.
#include <memory>
#include <string>

class DeviceBusyWatcher;

class TComBusyWait {
public:
    TComBusyWait();
    ~TComBusyWait();  // stops and joins whatever it runs
    TComBusyWait(const TComBusyWait&) = delete;
    TComBusyWait& operator=(const TComBusyWait&) = delete;

    // Starts waiting at the device `path` (a node or a link to one) that refused an open as
    // held, with `error` the platform code it gave (EWOULDBLOCK/EAGAIN: its lock is held;
    // EBUSY: it is open exclusively). Replaces an earlier wait. Throws std::system_error when
    // it cannot wait (no inotify, the node gone: the caller then waits for the path instead),
    // std::invalid_argument for any other code.
    void Wait(const std::string& path, int error);
    // Ends the wait; nothing is signalled afterwards.
    void Stop();
    // From Wait until Stop, or until TakeFreed took the wake.
    bool Waiting() const;
    // Becomes readable once the holder may have let go; the same descriptor for the object's
    // life from the first Wait on, -1 before it.
    int Fd() const;
    // Takes that readiness; true when the holder may have let go, which ends the wait (the
    // caller opens the port then, and waits again if it is refused again). False, the wait
    // ended all the same, when the held node was given up meanwhile: whatever is at the path
    // now is for the path's watch to judge.
    bool TakeFreed();

private:
    std::unique_ptr<DeviceBusyWatcher> watcher_;  // made at the first Wait
};
