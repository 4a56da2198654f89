#pragma once
// The event thread: waits on an open port's device and hands fired event sets over.
#include <cstdint>
#include <functional>
#include <memory>

#include "framework/Thread.h"
#include "serial/ComTypes.h"

class CommDevice;
class CommStopEvent;
class TMessageTarget;

// What the event thread watches and where it hands events to; fixed while it runs.
struct TComThreadSetup {
    CommDevice* device = nullptr;                       // the open device, not owned
    TComEvents events;                                  // armed as the device's mask at start
    TSyncMethod syncMethod = smThreadSync;              // how fired sets are handed over
    TMessageTarget* target = nullptr;                   // the notification target of smWindowSync
    std::function<void(std::uint32_t maskBit)> handle;  // runs the handling step of one event
    std::function<void()> lost;                         // the device has gone; on the event thread, at the end
    TThreadPriority priority = TThreadPriority::tpNormal;
};

// Watches an open port's device and hands fired event sets to the main thread.
class TComThread : public TThread {
public:
    // Starts at once: arms the device's event mask from the setup's events.
    explicit TComThread(TComThreadSetup setup);
    ~TComThread() override;  // SignalStop, then waits for the body to end

    // Wakes the body's wait so that it ends.
    void SignalStop();

protected:
    void Execute() override;

private:
    void DispatchEvents();
    void RaiseFiredEvents();
    void SendEventMessages();

    const TComThreadSetup setup_;
    const std::unique_ptr<CommStopEvent> stopEvent_;
    TComEvents firedEvents_;
    std::function<void()> raise_;  // made once: no allocation per hand-over
};
