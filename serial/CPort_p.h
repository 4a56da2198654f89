#pragma once
// The port's inner parts for tests, kept out of CPort.h: product code does not include this.
#include "serial/CPort.h"

class TComPortInternals {
public:
    // The device factory used by OpenPort; null restores the POSIX one.
    static void SetDeviceFactory(TCustomComPort& port, CommDeviceFactory* factory) { port.factory_ = factory; }
    // The open device, or null.
    static CommDevice* Device(const TCustomComPort& port) { return port.device_.get(); }
    // The event thread while one runs, else null (none where the main loop waits on the device).
    static TComThread* EventThread(const TCustomComPort& port)
    {
        return port.threadCreated_ ? port.eventThread_.get() : nullptr;
    }
    // The notification target while smWindowSync is open, else null.
    static TMessageTarget* NotificationTarget(const TCustomComPort& port) { return port.window_.get(); }
};
