#pragma once
// Runs a call from the creating thread's event loop whenever a descriptor is readable: how
// the main loop waits on a device (its wait handle) or on a signal from another thread; or
// writable, for room in a device's output queue.
#include <functional>
#include <memory>

class QSocketNotifier;

class CommReadyNotifier {
public:
    // What `fd` is watched for.
    enum class Kind { Readable, Writable };
    // Level-triggered: `ready` must take what made `fd` readable (or writable), or it is
    // called again.
    CommReadyNotifier(int fd, std::function<void()> ready, Kind kind = Kind::Readable);
    // Stops at once; may run inside `ready` (which must then touch nothing it owned).
    ~CommReadyNotifier();
    CommReadyNotifier(const CommReadyNotifier&) = delete;
    CommReadyNotifier& operator=(const CommReadyNotifier&) = delete;

    // Pauses or resumes the calls.
    void SetEnabled(bool enabled);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};
