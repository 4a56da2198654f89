#pragma once
// The bridge's parts, for tests and the benchmark, which look at them; the program itself
// does not include this.
#include "app/bridge/Bridge.h"

struct TBridgeParts {
    TComPort* cp;
    TUdpSockUtil* udp;
    Forwarder* forwarder;
    PortRecovery* recovery;
    ReturnPath* returnPath;
};

// The parts of `bridge`.
TBridgeParts TestParts(const TBridge& bridge);
