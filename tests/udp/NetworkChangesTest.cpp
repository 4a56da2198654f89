// The system's announcements of link, address and route changes, told on the loop: what a
// service waiting for a name server's answer looks up again at.
#include <gtest/gtest.h>

#include "tests/support/NetNamespace.h"
#include "tests/support/Wait.h"
#include "tests/udp/PrivateNet.h"
#include "udp/NetworkChanges.h"

using namespace std::chrono_literals;

TEST_F(PrivateNet, ALinkMadeOrTakenDownIsToldOnTheLoop)
{
    int told = 0;
    TNetworkChanges changes([&] { ++told; });
    ASSERT_TRUE(changes.Listening());
    EXPECT_EQ(told, 0);
    std::string why;
    auto peer = VethPeer::Create(&why);
    ASSERT_TRUE(peer) << why;
    EXPECT_TRUE(RunLoopUntil([&] { return told > 0; }, 10s)) << "a link and its address made";
    told = 0;
    ASSERT_TRUE(peer->SetLinkUp(false, &why)) << why;
    EXPECT_TRUE(RunLoopUntil([&] { return told > 0; }, 10s)) << "the link taken down";
}
