#pragma once
// An error of the bridge worded for a service: what failed, with the system's error by its
// errno name and text, and what to do about it (its options, the settings file's entries and
// its unit), in English. The components' own message texts stay as they are for the window.
#include <string>

#include "app/bridge/BridgeError.h"

struct ServiceContext {
    std::string devicePath;    // the serial device's path
    int localPort = 0;         // the UDP port bound, 0 when the system picks it
    bool systemUnit = false;   // run by the system's service manager, not by hand or a user unit
};

// Empty when the message says enough.
std::string ServiceHint(const BridgeError& error, const ServiceContext& context);

// The system's error behind `error`, "ENOENT: No such file or directory": the port's errno,
// the UDP component's code taken back to its errno. Empty for a name lookup's and for an
// error of no component.
std::string SystemErrorOf(const BridgeError& error);
// The same for one of the UDP component's codes.
std::string SocketErrorNamed(int wsaCode);

// A path as one line shows it: cut after 200 bytes ("...") with its length.
std::string ShownPath(const std::string& path);

// One journal line for `error`, with its hint. `waiting`: a wait at context.devicePath
// follows it, said on the same line.
struct ServiceLine {
    bool warning = false;  // else an error
    std::string text;
};
ServiceLine ServiceErrorLine(const BridgeError& error, const ServiceContext& context, bool waiting = false);
