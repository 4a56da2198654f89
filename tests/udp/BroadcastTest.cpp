#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>

#include "framework/SysError.h"
#include "tests/support/UdpReceiver.h"
#include "tests/udp/PrivateNet.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;
using udp::INVALID_SOCKET;

namespace {

struct Broadcasting : PrivateNet {
    void SetUp() override
    {
        PrivateNet::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        receiver = UdpReceiver::Open("0.0.0.0", 0);
        ASSERT_TRUE(receiver);
        udp.SetLocalPort(FreeUdpPort());
        udp.SetRemotePort(receiver->Port());
        udp.SetRemoteHost("255.255.255.255");
        ASSERT_TRUE(udp.Broadcast());
    }

    void ExpectBroadcast(const std::string& bytes)
    {
        ASSERT_EQ(udp.SendBuf(bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
        std::string got;
        ASSERT_TRUE(receiver->Receive(got, nullptr, 5s));
        EXPECT_EQ(got, bytes);
    }

    std::unique_ptr<UdpReceiver> receiver;
    TUdpSockUtil udp{nullptr};
};

}  // namespace

TEST_F(Broadcasting, EachSendUsesAFreshBroadcastSocket)
{
    udp.SetCloseInactiveSockets(true);
    RecordingLayer layer;
    ExpectBroadcast("one");
    EXPECT_EQ(udp.BroadcastSocket(), INVALID_SOCKET);
    ExpectBroadcast("two");
    EXPECT_EQ(udp.BroadcastSocket(), INVALID_SOCKET);
    EXPECT_EQ(layer.Count("Socket"), 2);
    EXPECT_EQ(layer.Count("SetSockOpt"), 2);
    EXPECT_EQ(layer.Count("CloseSocket"), 2);
    EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);  // the unicast socket is not involved
}

TEST_F(Broadcasting, BroadcastOffKeepsTheTargetAndThePlatformRefusesIt)
{
    ExpectBroadcast("allowed");
    udp.SetBroadcast(false);
    EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
    EXPECT_THAT([&] { udp.SendBuf("refused", 7, 0); },
                testing::ThrowsMessage<EUSUError>(SocketError(SysErrorMessage(EACCES), 10013, "SendTo")));
    std::vector<int> codes;
    udp.SetOnError([&](TObject*, int code) { codes.push_back(code); });
    EXPECT_THROW(udp.SendBuf("refused", 7, 0), EAbort);
    EXPECT_EQ(codes, std::vector<int>{10013});
}

TEST_F(Broadcasting, KeptSocketsAreReusedUntilCloseInactiveIsSwitchedOn)
{
    RecordingLayer layer;
    ExpectBroadcast("one");
    udp::TSocket kept = udp.BroadcastSocket();
    ASSERT_NE(kept, INVALID_SOCKET);
    ExpectBroadcast("two");
    EXPECT_EQ(udp.BroadcastSocket(), kept);
    EXPECT_EQ(layer.Count("Socket"), 1);

    udp.Listen();
    udp.SetCloseInactiveSockets(true);
    EXPECT_EQ(udp.BroadcastSocket(), INVALID_SOCKET);
    EXPECT_NE(udp.ListenSocket(), INVALID_SOCKET);  // listening: stays
}

TEST_F(Broadcasting, DestructorClosesBothSockets)
{
    RecordingLayer layer;
    std::vector<int> fds;
    {
        TUdpSockUtil local(nullptr);
        local.SetLocalPort(FreeUdpPort());
        local.SetRemotePort(receiver->Port());
        local.Listen();
        local.SetBroadcast(true);
        ASSERT_EQ(local.SendBuf("b", 1, 0), 1);
        fds = {static_cast<int>(local.ListenSocket()), static_cast<int>(local.BroadcastSocket())};
    }
    EXPECT_EQ(layer.Count("CloseSocket"), 2);
    for (int fd : fds)
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

// Real lookups here cannot reach a resolver outside the namespace.
TEST_F(PrivateNet, UnresolvableHostTextsSwitchToBroadcast)
{
    const std::string texts[] = {
        "no-such-host.invalid",
        std::string(8192, 'a'),
        std::string(300, '.') + "x",
        "a b\t$(true);`x`|%s%n",
        std::string("localhost\0evil", 14),
        "\xff\xfe\x80",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        TUdpSockUtil udp(nullptr);
        udp.SetRemoteHost(text);
        EXPECT_TRUE(udp.Broadcast());
        EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
        EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
    }
}
