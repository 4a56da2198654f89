#pragma once
// The event thread: waits on an open port's device and hands fired event sets over.
#include <functional>

#include "framework/Thread.h"
#include "serial/ComTypes.h"
#include "serial/device/CommDevice.h"

class TCustomComPort;

// Watches an open port's device and hands fired event sets to the main thread.
class TComThread : public TThread {
public:
    // Starts at once: arms the device's event mask from the port's Events.
    explicit TComThread(TCustomComPort* port);
    ~TComThread() override;  // SignalStop, then waits for the body to end

    // Wakes the body's wait so that it ends.
    void SignalStop();
    // The events of the last completed wait.
    TComEvents FiredEvents() const { return firedEvents_; }

protected:
    void Execute() override;

private:
    void DispatchEvents();
    void RaiseFiredEvents();
    void SendEventMessages();

    TCustomComPort* port_;
    CommStopEvent stopEvent_;
    TComEvents firedEvents_;
    std::function<void()> raise_;  // made once: no allocation per hand-over
};
