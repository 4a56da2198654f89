#pragma once
// The device's structures as the port's settings give them, for the port's own sources and
// tests: the device layer's types enter here, not through ControlBlock.h.
#include "serial/ComSettings.h"
#include "serial/ControlBlock.h"
#include "serial/device/CommDevice.h"

// The whole block, every field, as the device takes it.
DCB BuildControlBlock(const TControlBlockSettings& settings);
// The time-outs as the device takes them; -1 passes as 0xFFFFFFFF.
COMMTIMEOUTS BuildCommTimeouts(const TComTimeouts& timeouts);
