#pragma once
// What to do about an error of the bridge, worded for a service: its options, the settings
// file's entries and its unit, in English. The components' own message texts stay as they are.
#include <string>

#include "app/bridge/BridgeError.h"

struct ServiceContext {
    std::string devicePath;    // the serial device's path
    int localPort = 0;         // the UDP port bound, 0 when the system picks it
    bool systemUnit = false;   // run by the system's service manager, not by hand or a user unit
};

// Empty when the message says enough.
std::string ServiceHint(const BridgeError& error, const ServiceContext& context);
