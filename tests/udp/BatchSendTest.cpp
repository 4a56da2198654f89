// SendBufs: the datagrams of one call in one system call, with SendBuf's reports.
#include <gtest/gtest.h>

#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "framework/SysError.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "tests/udp/PrivateNet.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

std::vector<TUdpDatagram> Datagrams(const std::vector<std::string>& texts)
{
    std::vector<TUdpDatagram> out;
    for (const auto& t : texts)
        out.push_back({t.data(), static_cast<int>(t.size())});
    return out;
}

struct Batch : ::testing::Test {
    void SetUp() override
    {
        receiver = UdpReceiver::Open("127.0.0.1", 0);
        ASSERT_TRUE(receiver);
        udp.SetCloseInactiveSockets(true);
        udp.SetRemoteHost("127.0.0.1");
        udp.SetRemotePort(receiver->Port());
        localPort = FreeUdpPort();
        udp.SetLocalPort(localPort);
        udp.Listen();
        ASSERT_TRUE(udp.Active());
    }

    // The next datagrams to arrive are `texts`, in order, from LocalPort.
    void ExpectReceived(const std::vector<std::string>& texts)
    {
        for (const auto& want : texts) {
            std::string got;
            sockaddr_in from{};
            ASSERT_TRUE(receiver->Receive(got, &from, 5s)) << "missing " << want.size() << " bytes";
            EXPECT_EQ(got, want);
            EXPECT_EQ(ntohs(from.sin_port), localPort);
        }
        std::string extra;
        EXPECT_FALSE(receiver->Receive(extra, nullptr, 0ms)) << "unexpected " << extra;
    }

    std::unique_ptr<UdpReceiver> receiver;
    TUdpSockUtil udp{nullptr};
    std::uint16_t localPort = 0;
};

std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

}  // namespace

TEST_F(Batch, UnicastDatagramsLeaveInOneCallInOrder)
{
    const std::vector<std::string> texts = {AllByteValues(), "", std::string(2047, 'x'), "last"};
    const auto datagrams = Datagrams(texts);
    {
        RecordingLayer layer;
        EXPECT_EQ(udp.SendBufs(datagrams.data(), 4, 0), 4);
        EXPECT_EQ(layer.Count("SendToBatch"), 1);
        EXPECT_EQ(layer.Count("SendTo"), 0);
    }
    ExpectReceived(texts);
    EXPECT_NE(udp.ListenSocket(), udp::INVALID_SOCKET);  // the listening socket stays

    // A batch beyond one call's limit is sent in part; the caller goes on from there.
    std::vector<std::string> many;
    for (int i = 0; i < udp::kMaxBatch + 6; ++i)
        many.push_back(std::to_string(i).insert(0, 1, 'n'));  // not "n" + ...: a false GCC 12 -Wrestrict
    const auto more = Datagrams(many);
    EXPECT_EQ(udp.SendBufs(more.data(), static_cast<int>(more.size()), 0), udp::kMaxBatch);
    EXPECT_EQ(udp.SendBufs(more.data() + udp::kMaxBatch, 6, 0), 6);
    ExpectReceived(many);
    EXPECT_EQ(udp.SendBufs(more.data(), 0, 0), 0);
}

TEST_F(Batch, ATiedSocketSendsToItsTargetOnlyAndIsTiedAnewAfterAFailure)
{
    const std::vector<std::string> texts = {"one", "two"};
    const auto datagrams = Datagrams(texts);
    RecordingLayer layer;
    udp.SetTieToTarget(true);
    EXPECT_EQ(udp.SendBufs(datagrams.data(), 1, 0), 1);
    EXPECT_EQ(udp.SendBufs(datagrams.data() + 1, 1, 0), 1);
    ExpectReceived({"one", "two"});
    EXPECT_EQ(layer.Count("Connect"), 1);

    // Tied, the socket takes datagrams from its target only.
    auto stranger = UdpReceiver::Open("127.0.0.1", 0);
    ASSERT_TRUE(stranger);
    const auto sendToUs = [&](const UdpReceiver& from, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(localPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(from.Fd(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(text.size()));
    };
    char buffer[64];
    TUdpReceived got;
    const auto receive = [&] {
        pollfd readable{int(udp.ListenSocket()), POLLIN, 0};
        if (poll(&readable, 1, 5000) != 1 || !udp.ReceiveBuf(buffer, sizeof buffer, got))
            return std::string("(nothing)");
        return std::string(buffer, std::size_t(got.Len));
    };
    sendToUs(*stranger, "stranger");
    sendToUs(*receiver, "target");
    EXPECT_EQ(receive(), "target");
    EXPECT_FALSE(udp.ReceiveBuf(buffer, sizeof buffer, got));

    // A failed send (the address it was tied from may be gone) unties; the retry goes to the
    // address as it always did, and the next send ties again.
    layer.sendToBatch = [](int) {
        udp::SocketLayer::WSASetLastError(udp::WSAENETUNREACH);
        return udp::SOCKET_ERROR;
    };
    EXPECT_EQ(udp.SendBufs(datagrams.data(), 1, 0), 1);
    EXPECT_EQ(layer.Count("Disconnect"), 1);
    EXPECT_EQ(layer.Count("SendTo"), 1);
    layer.sendToBatch = nullptr;
    EXPECT_EQ(udp.SendBufs(datagrams.data() + 1, 1, 0), 1);
    EXPECT_EQ(layer.Count("Connect"), 2);
    ExpectReceived({"one", "two"});

    // Untied at once when no longer wanted: the stranger is heard again.
    udp.SetTieToTarget(false);
    EXPECT_EQ(layer.Count("Disconnect"), 2);
    sendToUs(*stranger, "stranger");
    EXPECT_EQ(receive(), "stranger");
}

TEST_F(Batch, AFailureIsReportedOnlyAsTheFirstDatagramOfACall)
{
    const std::vector<char> big(70000, 'x');
    for (const auto& c : kRefusedSends) {
        for (bool withHandler : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withHandler ? ", OnError" : ", no handler"));
            const TUdpDatagram batch[] = {{"before", 6}, {c.len < 0 ? nullptr : big.data(), c.len}, {"after", 5}};

            // Cut short before the bad one, nothing reported.
            int errors = 0;
            udp.SetOnError([&](TObject*, int) { ++errors; });
            EXPECT_EQ(udp.SendBufs(batch, 3, 0), 1);
            EXPECT_EQ(errors, 0);
            // Started at the bad one: reported as SendBuf reports it.
            ExpectReported(
                udp, withHandler, [&] { udp.SendBufs(batch + 1, 2, 0); }, c.code,
                SocketError(SysErrorMessage(c.errnoValue), c.code, "SendTo"), true);
            // Dropping it, the caller goes on.
            EXPECT_EQ(udp.SendBufs(batch + 2, 1, 0), 1);
            ExpectReceived({"before", "after"});
        }
    }
}

TEST_F(Batch, WouldBlockIsSilentAndEverythingElseGoesThroughSendBuf)
{
    const std::vector<std::string> texts = {"one", "two"};
    const auto datagrams = Datagrams(texts);
    RecordingLayer layer;
    layer.sendToBatch = [](int) {
        udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
        return udp::SOCKET_ERROR;
    };
    layer.sendTo = [](int) {
        udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
        return udp::SOCKET_ERROR;
    };
    int errors = 0;
    udp.SetOnError([&](TObject*, int) { ++errors; });
    EXPECT_EQ(udp.SendBufs(datagrams.data(), 2, 0), 0);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(layer.Count("SendTo"), 1);  // the refused first one, tried once more

    // Broadcast: one datagram per call through SendBuf's own socket, made and closed.
    layer.sendTo = [](int len) { return len; };
    udp.SetBroadcast(true);
    EXPECT_EQ(udp.SendBufs(datagrams.data(), 2, 0), 1);
    EXPECT_EQ(layer.Count("SendToBatch"), 1);
    EXPECT_EQ(layer.Count("SendTo"), 2);
    EXPECT_EQ(layer.Count("SetSockOpt"), 1);
    EXPECT_EQ(udp.BroadcastSocket(), udp::INVALID_SOCKET);

    // Not listening: no socket to batch on, SendBuf makes one and closes it.
    udp.SetBroadcast(false);
    udp.StopListen();
    ASSERT_EQ(udp.ListenSocket(), udp::INVALID_SOCKET);
    EXPECT_EQ(udp.SendBufs(datagrams.data(), 2, 0), 1);
    EXPECT_EQ(layer.Count("SendToBatch"), 1);
    EXPECT_EQ(layer.Count("SendTo"), 3);
    EXPECT_EQ(udp.ListenSocket(), udp::INVALID_SOCKET);
}

// A real full queue: loopback shaped to a slow rate in a namespace of our own, and a
// small send buffer. Refused datagrams are told by OnWriteReady when there is room.
TEST_F(PrivateNet, AFullQueueRefusesQuietlyAndOnWriteReadyTellsWhenThereIsRoom)
{
    std::string why;
    ASSERT_TRUE(RunProgram({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "2mbit", "burst", "4000", "limit",
                            "4000000"},
                           &why))
        << why;
    auto receiver = UdpReceiver::Open("127.0.0.1", 0);
    ASSERT_TRUE(receiver);
    TUdpSockUtil udp(nullptr);
    int writeReady = 0;
    udp.SetOnWriteReady([&](TObject*) { ++writeReady; });
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort(receiver->Port());
    udp.SetLocalPort(FreeUdpPort());
    udp.Listen();
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));  // the one after registering
    const int small = 1;
    ASSERT_EQ(setsockopt(static_cast<int>(udp.ListenSocket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::vector<std::string> texts;
    // Few enough to wait in the receiver's queue until the end.
    for (int i = 0; i < 100; ++i)
        texts.push_back(std::to_string(i) + std::string(500, char('a' + i % 26)));
    const auto datagrams = Datagrams(texts);
    int sent = 0;
    int refusals = 0;
    // Bounded: every refusal waits for one OnWriteReady.
    while (sent < 100 && refusals < 100) {
        const int n = udp.SendBufs(datagrams.data() + sent, 100 - sent, 0);
        sent += n;
        if (n == 0) {
            ++refusals;
            const int before = writeReady;
            ASSERT_TRUE(RunLoopUntil([&] { return writeReady > before; }, 5s)) << "no room reported after " << sent;
        }
    }
    EXPECT_EQ(sent, 100);
    EXPECT_GT(refusals, 0) << "the queue never filled";
    for (const auto& want : texts) {
        std::string got;
        ASSERT_TRUE(receiver->Receive(got, nullptr, 5s));
        ASSERT_EQ(got, want);
    }
}
