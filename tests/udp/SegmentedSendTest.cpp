// SendSegmented: a run of datagrams in one send that the kernel cuts, where the path allows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "tests/udp/PrivateNet.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSegment = 2047;

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 251) & 0xFF);
    return bytes;
}

struct Segmented : ::testing::Test {
    void SetUp() override
    {
        udp.SetOnError([this](TObject*, int code) { errors.push_back(code); });
        udp.SetRemoteHost("127.0.0.1");
        udp.SetRemotePort(FreeUdpPort());
        udp.SetLocalPort(FreeUdpPort());
        udp.Listen();
        ASSERT_TRUE(udp.Active());
        layer.routeChanges = [this] { return routes; };
    }
    // Refuses every segmented send with `code`.
    void RefuseWith(int code)
    {
        layer.sendToSegmented = [code](int, int) {
            udp::SocketLayer::WSASetLastError(code);
            return udp::SOCKET_ERROR;
        };
    }
    int Send() { return udp.SendSegmented(bytes.data(), int(bytes.size()), kSegment, 0); }
    int Tries() const { return layer.Count("SendToSegmented"); }

    TUdpSockUtil udp{nullptr};
    RecordingLayer layer;
    std::uint64_t routes = 0;
    std::vector<int> errors;
    const std::string bytes = Bytes(3 * kSegment + 5);
};

}  // namespace

TEST_F(Segmented, ARefusalIsRememberedForTheTargetUntilTheTargetOrARouteChanges)
{
    for (int code : {int(udp::WSAEMSGSIZE), int(udp::WSAEINVAL), EIO, int(udp::WSAENOPROTOOPT)}) {
        SCOPED_TRACE(code);
        udp.SetRemotePort(FreeUdpPort());  // the last case's refusal was for another target
        const int tries = Tries();
        RefuseWith(code);
        EXPECT_EQ(Send(), -1);
        EXPECT_EQ(Tries(), tries + 1);
        // Not tried again meanwhile; the routes are looked at only every so many sends.
        const int looks = layer.Count("RouteChanges");
        for (int i = 0; i < TUdpSockUtil::SendsBetweenRouteLooks; ++i)
            EXPECT_EQ(Send(), -1);
        EXPECT_EQ(Tries(), tries + 1);
        EXPECT_EQ(layer.Count("RouteChanges"), looks + 1);
        // A route changed: the next look tries again.
        ++routes;
        for (int i = 0; i < TUdpSockUtil::SendsBetweenRouteLooks; ++i)
            EXPECT_EQ(Send(), -1);
        EXPECT_EQ(Tries(), tries + 2);
        // Another target: tried at once.
        udp.SetRemotePort(FreeUdpPort());
        EXPECT_EQ(Send(), -1);
        EXPECT_EQ(Tries(), tries + 3);
        EXPECT_TRUE(errors.empty()) << "a refusal is the caller's to handle, not a report";
    }
}

TEST_F(Segmented, OtherFailuresAreNeitherRememberedNorReportedAndAFullQueueHolds)
{
    const struct {
        int code;
        int result;
    } cases[] = {{udp::WSAENETUNREACH, -1}, {udp::WSAECONNREFUSED, -1}, {udp::WSAEWOULDBLOCK, 0}, {udp::WSAENOBUFS, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        RefuseWith(c.code);
        const int tries = Tries();
        EXPECT_EQ(Send(), c.result);
        EXPECT_EQ(Send(), c.result);
        EXPECT_EQ(Tries(), tries + 2);
    }
    EXPECT_TRUE(errors.empty());
    layer.sendToSegmented = [](int len, int) { return len; };
    EXPECT_EQ(Send(), 4) << "three full datagrams and a short one";
}

TEST_F(Segmented, OneDatagramAndBroadcastNeverCarryTheOption)
{
    EXPECT_EQ(udp.SendSegmented(bytes.data(), kSegment, kSegment, 0), -1);
    EXPECT_EQ(udp.SendSegmented(bytes.data(), 1, kSegment, 0), -1);
    udp.SetBroadcast(true);
    EXPECT_EQ(Send(), -1);
    EXPECT_EQ(Tries(), 0);
}

// The kernel on a real link: at MTU 1500 a 2047-byte datagram needs two frames and the
// offload is refused (and remembered); at 9000 it fits one, and the receiver gets each
// datagram whole, the last one shorter.
TEST_F(PrivateNet, OnARealLinkTheOffloadWorksWhereADatagramFitsOneFrame)
{
    std::string why;
    auto peer = VethPeer::Create(&why);
    ASSERT_TRUE(peer) << why;
    for (int mtu : {1500, 9000}) {
        SCOPED_TRACE(mtu);
        ASSERT_TRUE(peer->SetMtu(mtu, &why)) << why;
        const int fd = peer->OpenUdpSocketInPeer(40300, false);
        ASSERT_GE(fd, 0);
        UdpReceiver receiver(fd);
        TUdpSockUtil udp(nullptr);
        std::vector<int> errors;
        udp.SetOnError([&](TObject*, int code) { errors.push_back(code); });
        udp.SetRemoteHost(peer->PeerAddress());
        udp.SetRemotePort(40300);
        udp.SetLocalPort(40301);
        udp.Listen();
        ASSERT_TRUE(udp.Active());
        RecordingLayer layer;

        const std::string bytes = Bytes(5 * kSegment + 100);
        const int n = 6;
        const int sent = udp.SendSegmented(bytes.data(), int(bytes.size()), kSegment, 0);
        if (mtu == 1500) {
            ASSERT_EQ(sent, -1);
            EXPECT_EQ(udp.SendSegmented(bytes.data(), int(bytes.size()), kSegment, 0), -1);
            EXPECT_EQ(layer.Count("SendToSegmented"), 1) << "the refusal was not remembered";
            // The caller's fallback.
            std::vector<TUdpDatagram> datagrams;
            for (int i = 0; i < n; ++i)
                datagrams.push_back({bytes.data() + i * kSegment, std::min<int>(kSegment, int(bytes.size()) - i * kSegment)});
            ASSERT_EQ(udp.SendBufs(datagrams.data(), n, 0), n);
        } else {
            ASSERT_EQ(sent, n);
        }
        std::string received;
        for (int i = 0; i < n; ++i) {
            std::string got;
            ASSERT_TRUE(receiver.Receive(got, nullptr, 5s)) << "datagram " << i;
            EXPECT_EQ(got.size(), std::size_t(i < n - 1 ? kSegment : 100)) << "datagram " << i;
            received += got;
        }
        EXPECT_EQ(received, bytes);
        std::string extra;
        EXPECT_FALSE(receiver.Receive(extra, nullptr, 0ms));
        EXPECT_TRUE(errors.empty());
    }
}
