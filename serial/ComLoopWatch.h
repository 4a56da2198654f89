#pragma once
// The default hand-over (smThreadSync) where the device has a wait handle: the main loop
// waits on the device itself and runs the handling steps when it fires, with no thread.
// Where the device also has an input handle, the loop watches that instead, and the wait
// handle only while the device's own queue is full and input waits in the driver.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "serial/ComTypes.h"
#include "serial/device/CommDevice.h"
#include "serial/device/CommReadyNotifier.h"

class TComLoopWatch {
public:
    // Arms the device's event mask from `events` and watches its wait handle from this
    // thread's loop; `handle` runs the handling step of one event (its mask bit), `lost` is
    // called once the events have ended because the device has gone.
    TComLoopWatch(CommDevice& device, TComEvents events, std::function<void(std::uint32_t maskBit)> handle,
                  std::function<void()> lost);
    // Stops watching; clears the mask and empties both queues, as the event thread's end does.
    // May run inside a handler.
    ~TComLoopWatch();
    TComLoopWatch(const TComLoopWatch&) = delete;
    TComLoopWatch& operator=(const TComLoopWatch&) = delete;

    // Whether events are watched: false once a handler's exception, a failed look, the
    // device's loss or Stop ended them.
    bool Watching() const { return !ended_; }
    // Ends the events for good (mask cleared, queues emptied); nothing when they have ended.
    void Stop();
    // Stops or resumes looking, the events kept: while paused the loop neither looks at the
    // device nor reads it (another reader does).
    void Pause(bool paused);
    // The exception from a handler that ended the events, if one did.
    std::exception_ptr FatalException() const { return fatal_; }

private:
    void OnReady();
    void OnInput();
    // After a look: true to go on; otherwise the events have ended (and `lost` was called
    // when the device has gone).
    bool Looked(CommWaitResult result);
    // Runs the steps of `mask` and of what fires while they run; false when a handler closed
    // the port or its exception ended the events.
    bool Dispatch(std::uint32_t mask);
    // Input through the input handle (true) or as arrivals on the wait handle.
    void WatchInput(bool on);
    void End();  // for good: no further events, mask cleared, queues emptied

    CommDevice& device_;
    std::function<void(std::uint32_t)> handle_;
    std::function<void()> lost_;
    std::unique_ptr<CommReadyNotifier> notifier_;
    std::unique_ptr<CommReadyNotifier> input_;  // null: the device has no input handle
    bool inputWatched_ = false;
    bool paused_ = false;
    std::exception_ptr fatal_;
    bool ended_ = false;
    bool dispatching_ = false;
    std::uint32_t deferred_ = 0;  // fired while a handler's nested loop ran
    bool* destroyed_ = nullptr;  // while OnReady runs: set when a handler destroyed the watch
};
