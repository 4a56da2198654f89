#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <memory>
#include <vector>

#include <fcntl.h>

#include "framework/SysError.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/AsyncSelect.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;
using udp::INVALID_SOCKET;

namespace {

std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

struct Loopback : ::testing::Test {
    void SetUp() override
    {
        receiver = UdpReceiver::Open("127.0.0.1", 0);
        ASSERT_TRUE(receiver);
        udp.SetRemoteHost("127.0.0.1");
        udp.SetRemotePort(receiver->Port());
        localPort = FreeUdpPort();
        udp.SetLocalPort(localPort);
    }

    // Sends `bytes` and checks they arrive unchanged from LocalPort.
    void ExpectDelivered(const std::string& bytes)
    {
        ASSERT_EQ(udp.SendBuf(bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(receiver->Receive(got, &from, 5s));
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(ntohs(from.sin_port), localPort);
    }

    std::unique_ptr<UdpReceiver> receiver;
    TUdpSockUtil udp{nullptr};
    std::uint16_t localPort = 0;
};

}  // namespace

TEST(UdpSockUtil, StartsIdleWithItsInitialValues)
{
    TComponent owner(nullptr);
    auto* udp = new TUdpSockUtil(&owner);  // owned: destroyed with `owner`
    EXPECT_FALSE(udp->Active());
    EXPECT_EQ(udp->ListenSocket(), INVALID_SOCKET);
    EXPECT_EQ(udp->BroadcastSocket(), INVALID_SOCKET);
    EXPECT_EQ(udp->RemoteAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(udp->RemoteHost(), "");
    EXPECT_EQ(udp->LocalPort(), 0);
    EXPECT_EQ(udp->RemotePort(), 0);
    EXPECT_FALSE(udp->CloseInactiveSockets());
    EXPECT_FALSE(udp->Broadcast());
    EXPECT_EQ(owner.Components().size(), 1u);
}

TEST_F(Loopback, UnicastWhileListeningLeavesFromTheListeningSocket)
{
    udp.SetCloseInactiveSockets(true);
    udp.Listen();
    ASSERT_TRUE(udp.Active());
    udp::TSocket listening = udp.ListenSocket();
    ExpectDelivered(AllByteValues());
    ExpectDelivered("second");
    EXPECT_EQ(udp.ListenSocket(), listening);  // the active listening socket survives
    ExpectDelivered("");                       // an empty datagram is a datagram
}

TEST_F(Loopback, UnicastWhileIdleClosesOrKeepsTheSocket)
{
    for (bool closeInactive : {true, false}) {
        SCOPED_TRACE(closeInactive);
        udp.SetCloseInactiveSockets(closeInactive);
        ExpectDelivered(AllByteValues());
        if (closeInactive) {
            EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
        } else {
            udp::TSocket kept = udp.ListenSocket();
            ASSERT_NE(kept, INVALID_SOCKET);
            EXPECT_EQ(BoundPort(kept), localPort);
            ExpectDelivered("again");
            EXPECT_EQ(udp.ListenSocket(), kept);
        }
    }
    // Switching the property on closes the kept socket at once.
    udp.SetCloseInactiveSockets(true);
    EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
}

TEST_F(Loopback, SwitchingCloseInactiveOnKeepsTheActiveListeningSocket)
{
    udp.Listen();
    udp.SetCloseInactiveSockets(true);
    EXPECT_NE(udp.ListenSocket(), INVALID_SOCKET);
    udp.StopListen();
    EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
}

TEST(UdpSockUtilListen, PortZeroIsRefused)
{
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler);
        TUdpSockUtil udp(nullptr);
        ExpectReported(udp, withHandler, [&] { udp.Listen(); }, 10022, "UDP-Listen mit Port 0 nicht unterstützt!");
        EXPECT_FALSE(udp.Active());
        EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
    }
}

TEST(UdpSockUtilListen, PortInUseIsABindError)
{
    auto holder = UdpReceiver::Open("0.0.0.0", 0);
    ASSERT_TRUE(holder);
    const std::string expected = SocketError(SysErrorMessage(EADDRINUSE), 10048, "Bind");
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler);
        RecordingLayer layer;
        TUdpSockUtil udp(nullptr);
        udp.SetLocalPort(holder->Port());
        ExpectReported(udp, withHandler, [&] { udp.Listen(); }, 10048, expected, false, "Bind");
        // Reported either way, the socket that failed to bind is closed.
        EXPECT_EQ(layer.Count("Socket"), 1);
        EXPECT_EQ(layer.Count("CloseSocket"), 1);
        EXPECT_EQ(layer.Count("Register"), 0);
        EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
        EXPECT_FALSE(udp.Active());
    }
}

TEST_F(Loopback, ListenAgainRegistersAgainOnTheSameSocket)
{
    RecordingLayer layer;
    udp.Listen();
    udp::TSocket first = udp.ListenSocket();
    udp.Listen();
    EXPECT_TRUE(udp.Active());
    EXPECT_EQ(udp.ListenSocket(), first);
    EXPECT_EQ(layer.Count("Register"), 2);
    EXPECT_EQ(layer.Count("Socket"), 1);
}

TEST_F(Loopback, SetActiveOnlyActsOnAChange)
{
    RecordingLayer layer;
    udp.SetActive(false);  // idle already
    EXPECT_EQ(layer.Count("Cancel"), 0);
    EXPECT_EQ(layer.Count("Socket"), 0);
    udp.SetActive(true);
    udp.SetActive(true);  // listening already
    EXPECT_EQ(layer.Count("Register"), 1);
    udp.SetActive(false);
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(layer.Count("Cancel"), 1);
}

// Port 0 with the choice left to the system: the port it picked is the one sent from.
TEST_F(Loopback, BoundPortIsThePortTheSystemPicked)
{
    EXPECT_EQ(udp.BoundPort(), 0);  // no socket yet
    udp.SetCloseInactiveSockets(true);
    udp.SetAnyLocalPort(true);
    udp.SetLocalPort(0);
    udp.Listen();
    ASSERT_TRUE(udp.Active());
    localPort = udp.BoundPort();
    EXPECT_NE(localPort, 0);
    EXPECT_EQ(localPort, BoundPort(udp.ListenSocket()));
    ExpectDelivered("from the picked port");
    udp.StopListen();
    EXPECT_EQ(udp.BoundPort(), 0);
}

TEST_F(Loopback, LocalPortChangeRelistensOnTheNewPort)
{
    udp.Listen();
    std::uint16_t other = FreeUdpPort();
    udp.SetLocalPort(other);
    EXPECT_TRUE(udp.Active());
    EXPECT_EQ(BoundPort(udp.ListenSocket()), other);
    localPort = other;
    ExpectDelivered("from the new port");

    // Idle, the kept socket is only closed.
    udp.StopListen();
    ASSERT_NE(udp.ListenSocket(), INVALID_SOCKET);  // CloseInactiveSockets is off
    RecordingLayer layer;
    udp.SetLocalPort(FreeUdpPort());
    EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(layer.Count("CloseSocket"), 1);
    EXPECT_EQ(layer.Count("Register"), 0);
    udp.SetLocalPort(udp.LocalPort());  // unchanged: nothing
    EXPECT_EQ(layer.Count("CloseSocket"), 1);
}

TEST_F(Loopback, FailedSendReportsSendTo)
{
    std::vector<char> big(70000, 'x');
    for (const auto& c : kRefusedSends) {
        SCOPED_TRACE(c.what);
        // A negative length is refused without reading the buffer: none is passed.
        const void* buf = c.len < 0 ? nullptr : big.data();
        udp.SetOnError(nullptr);
        try {
            udp.SendBuf(buf, c.len, 0);
            ADD_FAILURE() << "no exception";
        } catch (const EUSUError& e) {
            EXPECT_EQ(e.what(), SocketError(SysErrorMessage(c.errnoValue), c.code, "SendTo"));
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_EQ(e.ApiName(), "SendTo");
        }

        // With OnError: the handler once, then the silent abort.
        std::vector<int> codes;
        bool returned = false;
        udp.SetOnError([&](TObject*, int code) { codes.push_back(code); });
        EXPECT_THROW(
            {
                udp.SendBuf(buf, c.len, 0);
                returned = true;
            },
            EAbort);
        EXPECT_FALSE(returned);
        EXPECT_EQ(codes, std::vector<int>{c.code});
    }
    // The component is still usable.
    udp.SetOnError(nullptr);
    ExpectDelivered("after the errors");
}

// Linux would hand a datagram for 0.0.0.0 to this host's own listener on that port.
TEST_F(Loopback, TheAnyAddressAsTargetIsRefusedWith10049)
{
    auto local = UdpReceiver::Open("127.0.0.1", 0);
    ASSERT_TRUE(local);
    udp.SetRemoteHost("0.0.0.0");
    udp.SetRemotePort(local->Port());
    udp.Listen();
    const std::string text = SocketError("Cannot assign requested address", 10049, "SendTo");
    const TUdpDatagram datagrams[] = {{"a", 1}, {"b", 1}};
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "SendBufs" : "SendBuf");
        try {
            batch ? udp.SendBufs(datagrams, 2, 0) : udp.SendBuf("a", 1, 0);
            ADD_FAILURE() << "no exception";
        } catch (const EUSUError& e) {
            EXPECT_EQ(e.what(), text);
            EXPECT_EQ(e.Code(), 10049);
            EXPECT_EQ(e.ApiName(), "SendTo");
        }
    }
    std::string got;
    EXPECT_FALSE(local->Receive(got, nullptr, 100ms)) << got;
}

TEST_F(Loopback, FailedSendStillClosesAnInactiveSocket)
{
    udp.SetCloseInactiveSockets(true);
    RecordingLayer layer;
    EXPECT_THROW(udp.SendBuf(nullptr, -5, 0), EUSUError);
    EXPECT_EQ(layer.Count("Socket"), 1);
    EXPECT_EQ(layer.Count("CloseSocket"), 1);
    EXPECT_EQ(udp.ListenSocket(), INVALID_SOCKET);
}

TEST_F(Loopback, WouldBlockSendReturnsZeroSilently)
{
    RecordingLayer layer;
    layer.sendTo = [](int) {
        udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
        return udp::SOCKET_ERROR;
    };
    int errors = 0;
    udp.SetOnError([&](TObject*, int) { ++errors; });
    EXPECT_EQ(udp.SendBuf("abc", 3, 0), 0);
    EXPECT_EQ(errors, 0);
    udp.SetOnError(nullptr);
    EXPECT_EQ(udp.SendBuf("abc", 3, 0), 0);  // and raises nothing without a handler
}

TEST(UdpSockUtilSocket, NoSocketIsReported)
{
    struct NoSockets : RecordingLayer {
        udp::TSocket Socket(int, int, int) override
        {
            WSASetLastError(udp::WSAEMFILE);
            return INVALID_SOCKET;
        }
    } layer;
    TUdpSockUtil udp(nullptr);
    udp.SetLocalPort(FreeUdpPort());
    try {
        udp.SendBuf("x", 1, 0);
        ADD_FAILURE() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_STREQ(e.what(), "Es kann kein neuer Socket erzeugt werden");
        EXPECT_EQ(e.Code(), udp::WSAEMFILE);
        EXPECT_EQ(e.ApiName(), "Socket");
    }
    // With a handler the send just sends nothing: no abort.
    std::vector<int> codes;
    udp.SetOnError([&](TObject*, int code) { codes.push_back(code); });
    EXPECT_EQ(udp.SendBuf("x", 1, 0), 0);
    udp.Listen();
    EXPECT_FALSE(udp.Active());
    EXPECT_EQ(codes, (std::vector<int>{udp::WSAEMFILE, udp::WSAEMFILE}));
    EXPECT_EQ(layer.Count("SendTo"), 0);
}

TEST(UdpSockUtilHost, SettersResolveOnceAndFallBackToBroadcast)
{
    RecordingLayer layer;
    layer.lookup = [](const std::string& name, std::uint32_t* address) {
        if (name != "peer.example")
            return false;
        *address = htonl(0x0A000005);
        return true;
    };
    TUdpSockUtil udp(nullptr);

    udp.SetRemoteHost("peer.example");
    EXPECT_EQ(udp.RemoteAddress(), htonl(0x0A000005));
    udp.SetRemoteHost("peer.example");  // unchanged: no second lookup
    EXPECT_EQ(layer.Count("GetHostByName"), 1);

    udp.SetRemoteHost("0.0.0.0");  // numeric: no lookup at all
    EXPECT_EQ(udp.RemoteAddress(), 0u);
    EXPECT_EQ(udp.RemoteHost(), "0.0.0.0");
    EXPECT_FALSE(udp.Broadcast());
    udp.SetRemoteHost("10.1.2.3");
    EXPECT_EQ(udp.RemoteAddress(), htonl(0x0A010203));
    EXPECT_EQ(layer.Count("GetHostByName"), 1);

    for (const char* text : {"255.255.255.255", "no-such-host.invalid"}) {
        SCOPED_TRACE(text);
        udp.SetBroadcast(false);
        udp.SetRemoteHost("10.1.2.3");
        udp.SetRemoteHost(text);
        EXPECT_TRUE(udp.Broadcast());
        EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
        EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
    }
    EXPECT_EQ(layer.Count("GetHostByName"), 2);  // only the name was looked up

    // Broadcast off keeps the broadcast target.
    udp.SetBroadcast(false);
    EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
    EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
    // And on again sets the target.
    udp.SetRemoteHost("10.1.2.3");
    udp.SetBroadcast(true);
    EXPECT_EQ(udp.RemoteHost(), "255.255.255.255");
    EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
}

TEST(UdpSockUtilHost, EmptyHostTargetsLoopback)
{
    RecordingLayer layer;
    layer.lookup = [&layer](const std::string& name, std::uint32_t* address) {
        *address = htonl(0x0A000001);
        return !name.empty() || layer.Forward().GetHostByName(name, address);
    };
    TUdpSockUtil udp(nullptr);
    udp.SetRemoteHost("x");
    ASSERT_EQ(udp.RemoteAddress(), htonl(0x0A000001));
    udp.SetRemoteHost("");
    EXPECT_EQ(udp.RemoteAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(udp.Broadcast());
}

TEST(UdpSockUtilLifetime, DestructorClosesBothSocketsAndFiresNothing)
{
    RecordingLayer layer;
    auto receiver = UdpReceiver::Open("127.0.0.1", 0);
    ASSERT_TRUE(receiver);
    int events = 0;
    udp::TSocket listening;
    {
        TUdpSockUtil udp(nullptr);
        udp.SetOnReceive([&](TObject*) { ++events; });
        udp.SetOnWriteReady([&](TObject*) { ++events; });
        udp.SetOnError([&](TObject*, int) { ++events; });
        udp.SetLocalPort(FreeUdpPort());
        udp.SetRemoteHost("127.0.0.1");
        udp.SetRemotePort(receiver->Port());
        udp.Listen();
        listening = udp.ListenSocket();
        // FD_WRITE is queued and a datagram waits: neither may reach a handler.
        ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "pending"));
    }
    EXPECT_EQ(layer.Count("Cancel"), 1);
    EXPECT_EQ(layer.Count("CloseSocket"), 1);
    EXPECT_EQ(fcntl(static_cast<int>(listening), F_GETFD), -1);
    // Everything queued before this marker has been handled once it runs.
    bool marker = false;
    QMetaObject::invokeMethod(qApp, [&] { marker = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(RunLoopUntil([&] { return marker; }));
    EXPECT_EQ(events, 0);
}

TEST(UdpSockUtilListen, FailedRegistrationLeavesNoneAndKeepsTheSocket)
{
    struct RefusingLayer : RecordingLayer {
        int SelectEvents(udp::TSocket, udp::TSocketEvents*, long) override
        {
            WSASetLastError(udp::WSAENOBUFS);
            return udp::SOCKET_ERROR;
        }
    };
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler);
        RefusingLayer layer;
        TUdpSockUtil udp(nullptr);
        udp.SetLocalPort(FreeUdpPort());
        ExpectReported(udp, withHandler, [&] { udp.Listen(); }, 10055,
                       SocketError(SysErrorMessage(ENOBUFS), 10055, "WSAAsyncSelect"));
        EXPECT_FALSE(udp.Active());
        EXPECT_FALSE(udp::detail::Registered(udp.ListenSocket()));
        EXPECT_NE(udp.ListenSocket(), INVALID_SOCKET);
        EXPECT_EQ(BoundPort(udp.ListenSocket()), udp.LocalPort());
    }
}

TEST_F(Loopback, OnErrorMayCallBackIntoTheComponent)
{
    // The lock is re-entrant, and a handler may clear its own event while it runs.
    udp.Listen();
    bool resent = false;
    udp.SetOnError([&](TObject*, int) {
        udp.SetOnError(nullptr);
        resent = udp.SendBuf("from the handler", 16, 0) == 16;
        udp.StopListen();
    });
    EXPECT_THROW(udp.SendBuf(nullptr, -1, 0), EAbort);
    EXPECT_TRUE(resent);
    EXPECT_FALSE(udp.Active());
    std::string got;
    ASSERT_TRUE(receiver->Receive(got, nullptr, 5s));
    EXPECT_EQ(got, "from the handler");
}
