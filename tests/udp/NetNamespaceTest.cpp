#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/UdpReceiver.h"
#include "tests/udp/PrivateNet.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

bool SendFromHere(const std::string& address, std::uint16_t port, const std::string& bytes, bool broadcast)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (broadcast)
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
              static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

}  // namespace

TEST(VethPeerGuard, RefusesTheMachinesOwnNamespace)
{
    if (NetNamespaceInode() != 0 && access("/proc/1/ns/net", R_OK) == 0) {
        std::string why;
        // Only meaningful where this process still shares init's namespace.
        struct stat a {}, b {};
        if (stat("/proc/thread-self/ns/net", &a) == 0 && stat("/proc/1/ns/net", &b) == 0 && a.st_ino == b.st_ino) {
            EXPECT_EQ(VethPeer::Create(&why), nullptr);
            EXPECT_NE(why.find("private network namespace"), std::string::npos);
        }
    }
}

TEST_F(PrivateNet, VethPeerReceivesUnicastAndBroadcast)
{
    const std::uint16_t port = 47011;
    ASSERT_NO_FATAL_FAILURE(JoinPeer(port, true));

    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(SendFromHere(peer_->PeerAddress(), port, "unicast", false));
    ASSERT_TRUE(inPeer_->Receive(got, &from, 5s));
    EXPECT_EQ(got, "unicast");
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), peer_->LocalAddress().c_str());

    ASSERT_TRUE(SendFromHere("255.255.255.255", port, "broadcast", true));
    ASSERT_TRUE(inPeer_->Receive(got, nullptr, 5s));
    EXPECT_EQ(got, "broadcast");

    // The link comes back with its broadcast route.
    std::string why;
    ASSERT_TRUE(peer_->SetLinkUp(false, &why)) << why;
    ASSERT_TRUE(peer_->SetLinkUp(true, &why)) << why;
    ASSERT_TRUE(SendFromHere("255.255.255.255", port, "again", true));
    ASSERT_TRUE(inPeer_->Receive(got, nullptr, 5s));
    EXPECT_EQ(got, "again");
}

// The bridge's case: source and target port are the same number on two hosts.
TEST_F(PrivateNet, ComponentReachesThePeerFromTheSamePortNumber)
{
    const std::uint16_t port = 47012;
    ASSERT_NO_FATAL_FAILURE(JoinPeer(port, false));

    TUdpSockUtil udp(nullptr);
    udp.SetCloseInactiveSockets(true);
    udp.SetRemoteHost(peer_->PeerAddress());
    udp.SetRemotePort(port);
    udp.SetLocalPort(port);
    udp.Listen();
    ASSERT_EQ(udp.SendBuf("chunk", 5, 0), 5);
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(inPeer_->Receive(got, &from, 5s));
    EXPECT_EQ(got, "chunk");
    EXPECT_EQ(ntohs(from.sin_port), port);
}
