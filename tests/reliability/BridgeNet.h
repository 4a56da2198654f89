#pragma once
// The real window bridging a pseudo-terminal to a receiver in a peer namespace, and the
// process's own resource levels, for the fault, toggle and soak tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/app/BridgeFixture.h"
#include "tests/app/FormHarness.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/UdpReceiver.h"

// Open descriptors, threads and resident memory of this process, once Qt's idle pool threads are gone.
struct ProcessLevels {
    int fds = 0;
    int threads = 0;        // live threads, less Qt's shared pool
    long rssKiB = 0;        // VmRSS
    std::size_t heapBytes = 0;  // bytes the allocator has handed out (mallinfo2)
    static ProcessLevels Now();
};

// True in a build with AddressSanitizer or ThreadSanitizer.
bool SanitizedBuild();

// Expects descriptors and threads where they were, and (outside sanitized builds, whose
// allocators keep freed memory on purpose) heap and resident memory within a small slack.
void ExpectLevelsKept(const ProcessLevels& before, const ProcessLevels& after);

// Bytes of a repeatable stream: the byte at `offset` never depends on how it was cut.
char StreamByte(std::uint64_t offset);

// Runs the loop for `span` and returns the process CPU seconds used meanwhile.
double CpuSecondsWhileIdle(std::chrono::milliseconds span);


// The shared bridge fixture with one target port; a peer that cannot be made fails the test.
class BridgeNet : public BridgeFixture {
protected:
    static constexpr std::uint16_t TargetPort = 40100;

    void SetUp() override;
    // Makes the peer again after it was removed.
    bool RemakePeer();
    std::unique_ptr<UdpReceiver> PeerReceiver(std::uint16_t port = TargetPort)
    {
        return BridgeFixture::PeerReceiver(port);
    }
    // Port set, the peer and TargetPort as target, then the bridge switched on.
    void SwitchOn(TForm1& f, const std::string& port)
    {
        BridgeFixture::SwitchOn(f, port, peer_->PeerAddress(), QString::number(TargetPort));
    }
    // The whole bridge on a pty, switched on, with TargetPort as target.
    std::unique_ptr<LiveBridge> SwitchedOnBridge() { return BridgeFixture::SwitchedOnBridge(TargetPort); }
    // Clicks the bridge's check box once.
    static void Click(TForm1& f);
};
