#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>

#include <chrono>

#include "framework/SysError.h"
#include "tests/udp/UdpTestSupport.h"

using namespace udp;

TEST(SocketLayerCodes, ErrnoMapsToWindowsSocketsCodeAndBack)
{
    struct Case {
        int errnoValue;
        int code;
    } cases[] = {
        {EWOULDBLOCK, 10035}, {EAGAIN, 10035},       {EINVAL, 10022},       {EADDRINUSE, 10048},
        {EACCES, 10013},      {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065},
        {EMSGSIZE, 10040},    {ECONNREFUSED, 10061}, {EBADF, 10009},        {ENOBUFS, 10055},
        {EAFNOSUPPORT, 10047}, {EMFILE, 10024},      {ENOTSOCK, 10038},     {ENETDOWN, 10050},
        {EINTR, 10004},       {EFAULT, 10014},       {ECONNRESET, 10054},   {ETIMEDOUT, 10060},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WsaCodeOf(c.errnoValue), c.code) << std::strerror(c.errnoValue);
        EXPECT_EQ(WsaCodeOf(ErrnoOf(c.code)), c.code) << c.code;
    }
    // An errno without a code of its own passes through, text and all.
    EXPECT_EQ(WsaCodeOf(ENOENT), ENOENT);
    EXPECT_EQ(SocketErrorText(ENOENT), SysErrorMessage(ENOENT));
}

TEST(SocketLayerCodes, TextIsTheSystemsTextOfTheErrnoBehindTheCode)
{
    EXPECT_EQ(SocketErrorText(10048), SysErrorMessage(EADDRINUSE));
    EXPECT_EQ(SocketErrorText(10013), SysErrorMessage(EACCES));

    // A failed call's own errno gives the text.
    TSocket s = Sockets().Socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(Sockets().CloseSocket(s), 0);
    ASSERT_EQ(Sockets().CloseSocket(s), SOCKET_ERROR);  // closed already
    EXPECT_EQ(SocketLayer::WSAGetLastError(), WSAEBADF);
    EXPECT_EQ(SocketErrorText(WSAEBADF), SysErrorMessage(EBADF));
}

TEST(SocketLayerCalls, RefusesBadArgumentsBeforeTouchingTheKernel)
{
    TSocket s = Sockets().Socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_NE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
    TSockAddrIn to;
    to.sin_family = WS_AF_INET;
    to.sin_port = Htons(9);
    to.sin_addr = htonl(INADDR_LOOPBACK);
    TSockAddrIn any = to;
    any.sin_addr = 0;  // refused as Windows Sockets refuse it; Linux would deliver it here
    const TUdpDatagram one[] = {{"x", 1}};
    const TUdpDatagram bad[] = {{reinterpret_cast<const void*>(1), -1}};

    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    } cases[] = {
        // The buffer pointer is bogus on purpose: a negative length must not read it.
        {"negative length", [&] { return Sockets().SendTo(s, reinterpret_cast<const void*>(1), -1, 0, &to, 16); }, WSAEINVAL},
        {"short address", [&] { return Sockets().SendTo(s, "x", 1, 0, &to, 8); }, WSAEFAULT},
        {"unknown option", [&] { int on = 1; return Sockets().SetSockOpt(s, WS_SOL_SOCKET, 0x4, &on, 4); }, WSAENOPROTOOPT},
        {"no window", [&] { return Sockets().WSAAsyncSelect(s, nullptr, 0x1667, FD_READ); }, WSAEINVAL},
        {"any address", [&] { return Sockets().SendTo(s, "x", 1, 0, &any, 16); }, WSAEADDRNOTAVAIL},
        {"batch to any address", [&] { return Sockets().SendToBatch(s, one, 1, 0, &any, 16); }, WSAEADDRNOTAVAIL},
        {"empty batch", [&] { return Sockets().SendToBatch(s, one, 0, 0, &to, 16); }, WSAEINVAL},
        {"batch, negative length first", [&] { return Sockets().SendToBatch(s, bad, 1, 0, &to, 16); }, WSAEINVAL},
        {"batch, short address", [&] { return Sockets().SendToBatch(s, one, 1, 0, &to, 8); }, WSAEFAULT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
        EXPECT_EQ(SocketLayer::WSAGetLastError(), c.code) << c.what;
    }
    EXPECT_EQ(Sockets().Socket(23, WS_SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(SocketLayer::WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(Sockets().CloseSocket(s), 0);
}

TEST(SocketLayerCalls, StartupCountsReferencesAndChecksTheVersion)
{
    TWSAData data;
    EXPECT_EQ(Sockets().WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);  // 1.0
    ASSERT_EQ(Sockets().WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(Sockets().WSACleanup(), 0);
}

TEST(SocketLayerNames, InetAddrParsesNumericTextOnly)
{
    struct Case {
        std::string text;
        std::uint32_t address;
    } cases[] = {
        {"1.2.3.4", htonl(0x01020304)},
        {"0.0.0.0", 0},
        {"127.0.0.1", htonl(INADDR_LOOPBACK)},
        {"255.255.255.255", ADDR_NONE},  // indistinguishable from a failure, as on the platform
        {"", ADDR_NONE},
        {"localhost", ADDR_NONE},
        {"1.2.3.256", ADDR_NONE},
        {std::string("1.2.3.4\0.5", 10), ADDR_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sockets().InetAddr(c.text), c.address) << c.text;
}

TEST(SocketLayerNames, LookupWithoutResolverTraffic)
{
    std::uint32_t address = 0;
    ASSERT_TRUE(Sockets().GetHostByName("localhost", &address));  // from the hosts file
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    // The empty text asks with a null name: the loopback address.
    address = 0;
    ASSERT_TRUE(Sockets().GetHostByName("", &address));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    // Cut at the NUL this would be "localhost": refused instead of looked up.
    EXPECT_FALSE(Sockets().GetHostByName(std::string("localhost\0.evil", 15), &address));
}

TEST(SocketLayerRoom, AwaitRoomEndsWithRoomAWakeOrThePauseAndTakesReportsOnTheWay)
{
    using Clock = std::chrono::steady_clock;
    udp::SocketLayer layer;
    udp::TRoomWake wake;
    const udp::TSocket s = layer.Socket(udp::WS_AF_INET, udp::WS_SOCK_DGRAM, 0);
    ASSERT_NE(s, udp::INVALID_SOCKET);
    EXPECT_EQ(layer.AwaitRoom(s, wake, -1), 1) << "a fresh socket has room";

    // A wake ends both waits at once, and stays until reset.
    wake.Set();
    for (int pauseMs : {-1, 10000}) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(layer.AwaitRoom(s, wake, pauseMs), 0) << pauseMs;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    wake.Reset();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(layer.AwaitRoom(s, wake, 20), 1) << "the pause is over";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));

    // A port unreachable answer waits in the error queue and wakes a poll: taken, it is room.
    const std::uint16_t closed = FreeUdpPort();
    udp::TSockAddrIn to;
    to.sin_family = udp::WS_AF_INET;
    to.sin_port = udp::Htons(closed);
    to.sin_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(layer.SendTo(s, "x", 1, 0, &to, sizeof to), 1);
    pollfd report{int(s), 0, 0};
    ASSERT_EQ(poll(&report, 1, 5000), 1);
    ASSERT_TRUE(report.revents & POLLERR);
    EXPECT_EQ(layer.AwaitRoom(s, wake, -1), 1);
    report.revents = 0;
    EXPECT_EQ(poll(&report, 1, 0), 0) << "the report was taken";
    layer.CloseSocket(s);
}
