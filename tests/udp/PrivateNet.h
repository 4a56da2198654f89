#pragma once
// Fixture for tests that must run in a network namespace of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/UdpReceiver.h"

struct PrivateNet : ::testing::Test {
    void SetUp() override
    {
        std::uint64_t machine = NetNamespaceInode();
        std::string why;
        if (!EnterPrivateNetNamespace(&why))
            GTEST_SKIP() << "needs a private network namespace (root or user namespaces): " << why;
        // Broadcasts below must never leave from the machine's own namespace.
        ASSERT_NE(NetNamespaceInode(), machine);
    }

    // A peer host in peer_, and in inPeer_ a socket of its bound to `port` on 0.0.0.0
    // (anyAddress) or on the peer's address.
    void JoinPeer(std::uint16_t port, bool anyAddress)
    {
        std::string why;
        peer_ = VethPeer::Create(&why);
        ASSERT_TRUE(peer_) << why;
        inPeer_ = std::make_unique<UdpReceiver>(peer_->OpenUdpSocketInPeer(port, anyAddress));
        ASSERT_GE(inPeer_->Fd(), 0);
    }

    std::unique_ptr<VethPeer> peer_;
    std::unique_ptr<UdpReceiver> inPeer_;
};
