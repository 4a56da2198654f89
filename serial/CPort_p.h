#pragma once
// The port's inner parts for tests, kept out of CPort.h: product code outside serial/ does not
// include this. With it come the device layer's types and what the port builds for them.
#include "serial/CPort.h"
#include "serial/ComEvents.h"
#include "serial/ComThread.h"
#include "serial/ControlBlock_p.h"
#include "serial/device/CommDevice.h"

class TMessageTarget;

class TComPortInternals {
public:
    // The device factory used by OpenPort; null restores the POSIX one.
    static void SetDeviceFactory(TCustomComPort& port, CommDeviceFactory* factory);
    // The open device, or null.
    static CommDevice* Device(const TCustomComPort& port);
    // The event thread while one runs, else null (none where the main loop waits on the device).
    static TComThread* EventThread(const TCustomComPort& port);
    // The notification target while smWindowSync is open, else null.
    static TMessageTarget* NotificationTarget(const TCustomComPort& port);
};
