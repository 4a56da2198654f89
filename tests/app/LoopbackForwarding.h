#pragma once
// A forwarder from a port on a pseudo-terminal to a UDP receiver on loopback, for the tests
// that start and stop the forwarding thread themselves.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/bridge/Forwarder.h"
#include "serial/CPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "udp/UdpSockUtil.h"

class LoopbackForwarding : public ::testing::Test {
protected:
    // The socket listening towards the receiver from a port the system picks, closing
    // what it does not use; the port is the test's to open.
    void Listen()
    {
        ASSERT_TRUE(receiver);
        port.SetPort(pty.SlavePath());
        udp.SetCloseInactiveSockets(true);
        udp.SetRemoteHost("127.0.0.1");
        forwarder.Started("127.0.0.1");
        udp.SetRemotePort(receiver->Port());
        udp.SetAnyLocalPort(true);
        udp.Listen();
    }

    std::unique_ptr<UdpReceiver> receiver = UdpReceiver::Open("127.0.0.1", 0);
    PtyPair pty;
    TComPort port{nullptr};
    TUdpSockUtil udp{nullptr};
    Forwarder forwarder{port, udp, [] { return std::optional<bool>(false); }};
};
