#pragma once
// BridgeError: an error the bridge tells its view, once, as a value: the component's message,
// its code and the call that failed where there is one, and what to do about it.
#include <exception>
#include <string>

struct BridgeError {
    // What it was, for a view that words its own line.
    enum class Kind {
        Other,
        PortAbsent,   // no device at the port's path
        PortBusy,     // held by another program
        PortRefused,  // not allowed to open it
        PortUnusable, // the path names no terminal (a file, a folder, /dev/null) or is too long
        Target,       // no datagram can reach the target: an address, or a name that stands for none or
                      // was not answered (code: the lookup's, api GetHostByName)
        Udp,          // the UDP side could not be set up (the local port taken, ...)
        Sending,      // a datagram was dropped; more are until a send succeeds
        ReturnRefused,  // a datagram for the device from a source not allowed was dropped; once a minute per address
    };
    Kind kind = Kind::Other;
    std::string text;
    int code = 0;      // the component's code: the platform's for the port, Windows Sockets' for UDP
    std::string api;   // the socket call that failed; empty for the port
    std::string hint;  // one German line, empty when the message says enough
};

// An exception of the bridge's parts (the port's, the UDP component's, any other) as the
// bridge tells it, without the hint.
BridgeError BridgeErrorOf(const std::exception& error);
