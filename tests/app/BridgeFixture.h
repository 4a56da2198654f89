#pragma once
// The real window bridging to a receiver in a peer network namespace joined by a veth pair.
#include <gtest/gtest.h>

#include <QString>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/window/Unit1.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"

// A pseudo-terminal as the device, the real window, a receiver in the peer namespace, the
// bridge switched on. The pty outlives the window, which closes its port when destroyed.
struct LiveBridge {
    PtyPair pty;
    FormHarness harness;
    std::unique_ptr<UdpReceiver> receiver;
    TForm1& Form() { return harness.Form(); }
};

// The same with the recording fake as the device, for what a pty cannot show.
struct FakeBridge {
    FakeCommDevices devices;
    FormHarness harness;
    std::unique_ptr<UdpReceiver> receiver;
    TForm1& Form() { return harness.Form(); }
};

// The bridge binds its local port to the target port, so the receiver lives in a peer
// namespace: each test process enters a private namespace once, each test makes a peer.
class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // The calling test process's private namespace, entered on first use.
    static bool InPrivateNamespace(std::string* why);
    // A receiver in the peer namespace; null (and a recorded failure) without a peer.
    std::unique_ptr<UdpReceiver> PeerReceiver(std::uint16_t port, bool anyAddress = false);
    // Port, target address and UDP port set, then the bridge switched on as a user does.
    static void SwitchOn(TForm1& f, const std::string& port, const std::string& host, const QString& udpPort);
    // All of LiveBridge made, the peer as target at `port`; null (and a recorded failure)
    // unless the port opened and the UDP side listens without an error shown.
    std::unique_ptr<LiveBridge> SwitchedOnBridge(std::uint16_t port);
    // FakeBridge made and switched on the same way; `waitHandle` false makes the port use its
    // event thread instead of the main loop.
    std::unique_ptr<FakeBridge> SwitchedOnFakeBridge(std::uint16_t port, bool waitHandle = true);

    std::unique_ptr<VethPeer> peer_;
};

// Whether a posted call is served by the window's loop within `limit`; calls posted
// before it have run by then.
bool LoopResponds(std::chrono::milliseconds limit);

// Runs the window's loop until the receiver holds a datagram, then takes it.
bool AwaitDatagram(UdpReceiver& receiver, std::string& bytes, sockaddr_in* from = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
