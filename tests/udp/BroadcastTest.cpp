#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>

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

// Waits up to 5 s for a datagram on `fd` (IP_PKTINFO on): its bytes and the address it was sent to.
bool ReceiveSentTo(int fd, std::string& bytes, std::string& sentTo)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, 5000);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    char buffer[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0)
        return false;
    bytes.assign(buffer, static_cast<size_t>(n));
    sentTo.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN];
            sentTo = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        }
    return true;
}

}  // namespace

TEST(BroadcastAddress, TakesFourDecimalPartsAndReportsAnyOtherText)
{
    TUdpSockUtil udp(nullptr);
    EXPECT_EQ(udp.BroadcastAddress(), "255.255.255.255");
    udp.SetBroadcastAddress("10.223.0.255");
    EXPECT_EQ(udp.BroadcastAddress(), "10.223.0.255");
    EXPECT_EQ(udp.RemoteHost(), "");  // the target is another property

    const std::string refused[] = {
        "",           "10.223.0",  "10.223.0.256",  "10.223.0.255.1", "1O.223.0.255", " 10.223.0.255",
        "10.223.0.255\n", "010.223.0.255", "0x0a.223.0.255", "10..0.255",   "10.223.0.2555",
        std::string("10.223.0.255\0x", 14),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        std::string shown = text;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20)
                c = '?';
        for (bool withHandler : {false, true})
            ExpectReported(
                udp, withHandler, [&] { udp.SetBroadcastAddress(text); }, 10022,
                "Ungültige Broadcast-Adresse: '" + shown + "'", false, "SetBroadcastAddress");
        EXPECT_EQ(udp.BroadcastAddress(), "10.223.0.255");
    }
}

// The peer is another host on 10.201.0.0/24, where the limited broadcast goes too.
TEST_F(PrivateNet, BroadcastsGoToTheBroadcastAddressAndUnicastDoesNot)
{
    const std::uint16_t port = 47013;
    ASSERT_NO_FATAL_FAILURE(JoinPeer(port, true));
    const int on = 1;
    ASSERT_EQ(setsockopt(inPeer_->Fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);

    TUdpSockUtil udp(nullptr);
    udp.SetLocalPort(FreeUdpPort());
    udp.SetRemotePort(port);
    udp.Listen();
    const struct {
        const char* address;  // null: left as it is
        bool broadcast;
        const char* sentTo;
    } steps[] = {
        {nullptr, true, "255.255.255.255"},
        {"10.201.0.255", true, "10.201.0.255"},
        {nullptr, false, "10.201.0.2"},
        {nullptr, true, "10.201.0.255"},
        {"255.255.255.255", true, "255.255.255.255"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sentTo);
        if (step.address)
            udp.SetBroadcastAddress(step.address);
        if (!step.broadcast)
            udp.SetRemoteHost(peer_->PeerAddress());
        udp.SetBroadcast(step.broadcast);
        for (bool batch : {false, true}) {
            const std::string bytes = batch ? "batch" : "single";
            const TUdpDatagram datagram{bytes.data(), static_cast<int>(bytes.size())};
            if (batch)
                ASSERT_EQ(udp.SendBufs(&datagram, 1, 0), 1);
            else
                ASSERT_EQ(udp.SendBuf(bytes.data(), datagram.Len, 0), datagram.Len);
            std::string got, sentTo;
            ASSERT_TRUE(ReceiveSentTo(inPeer_->Fd(), got, sentTo));
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(sentTo, step.sentTo);
        }
        if (step.broadcast) {
            EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
        }
    }
}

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
