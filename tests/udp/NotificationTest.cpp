#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cstring>
#include <vector>

#include <netinet/ip.h>
#include <poll.h>

#include "framework/SysError.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/Wait.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/AsyncSelect.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

struct Listening : ::testing::Test {
    void SetUp() override
    {
        udp.SetOnReceive([this](TObject* sender) {
            EXPECT_EQ(sender, &udp);
            ++received;
        });
        udp.SetOnWriteReady([this](TObject* sender) {
            EXPECT_EQ(sender, &udp);
            ++writeReady;
        });
        udp.SetOnError([this](TObject*, int code) { errors.push_back(code); });
        udp.SetLocalPort(FreeUdpPort());
        udp.Listen();
        ASSERT_TRUE(udp.Active());
    }

    // Runs the loop until everything queued so far has been handled.
    void DrainPosted()
    {
        bool marker = false;
        QMetaObject::invokeMethod(qApp, [&] { marker = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(RunLoopUntil([&] { return marker; }));
    }

    TUdpSockUtil udp{nullptr};
    int received = 0;
    int writeReady = 0;
    std::vector<int> errors;
};

}  // namespace

TEST(UdpSockUtilMessages, MessageHandlerMapsErrorAndEvent)
{
    struct Case {
        const char* what;
        std::intptr_t lParam;
        int received, writeReady;
        int error;  // 0: none
    } cases[] = {
        {"FD_READ", 0x01, 1, 0, 0},
        {"FD_WRITE", 0x02, 0, 1, 0},
        {"FD_CLOSE", 0x20, 0, 0, 0},
        {"unknown event", 0x10, 0, 0, 0},
        {"error on FD_READ", (10054 << 16) | 0x01, 0, 0, 10054},
        {"error on FD_CLOSE", (10050 << 16) | 0x20, 0, 0, 10050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool withHandler : {true, false}) {
            TUdpSockUtil udp(nullptr);
            int received = 0, writeReady = 0;
            std::vector<int> errors;
            udp.SetOnReceive([&](TObject*) { ++received; });
            udp.SetOnWriteReady([&](TObject*) { ++writeReady; });
            if (withHandler)
                udp.SetOnError([&](TObject*, int code) { errors.push_back(code); });
            TMessage m{WM_SOCKETNOTIFY, 7, c.lParam, 0};
            if (c.error && !withHandler) {
                EXPECT_THAT([&] { udp.Dispatch(m); },
                            testing::ThrowsMessage<EUSUError>(SocketError(SysErrorMessage(udp::ErrnoOf(c.error)), c.error, "MessageHandler")));
            } else {
                udp.Dispatch(m);
            }
            EXPECT_EQ(received, c.received);
            EXPECT_EQ(writeReady, c.writeReady);
            if (withHandler) {
                EXPECT_EQ(errors, c.error ? std::vector<int>{c.error} : std::vector<int>{});
            }
        }
    }
    // Other messages are not notifications.
    TUdpSockUtil udp(nullptr);
    int any = 0;
    udp.SetOnReceive([&](TObject*) { ++any; });
    TMessage other{WM_USER + 1, 0, 0x01, 0};
    udp.Dispatch(other);
    EXPECT_EQ(any, 0);
}

TEST_F(Listening, EachEventComesOnceAndAnIdleListenerUsesNoCpu)
{
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));
    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "first"));
    ASSERT_TRUE(RunLoopUntil([&] { return received == 1; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "more"));

    // Unread datagrams and a writable socket: a notifier left armed would spin here.
    double before = ProcessCpuSeconds();
    EXPECT_FALSE(RunLoopUntil([] { return false; }, 1s));
    double used = ProcessCpuSeconds() - before;
    EXPECT_LT(used, 0.2) << "CPU seconds while idle";
    EXPECT_EQ(received, 1);
    EXPECT_EQ(writeReady, 1);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Listening, ANewRegistrationReportsAgain)
{
    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "waiting"));
    ASSERT_TRUE(RunLoopUntil([&] { return received == 1 && writeReady == 1; }));
    udp.Listen();  // fresh window and registration; the datagram is still unread
    ASSERT_TRUE(RunLoopUntil([&] { return received == 2 && writeReady == 2; }));
}

TEST_F(Listening, WouldBlockArmsOneMoreWriteReady)
{
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));
    udp::detail::SendWouldBlock(udp.ListenSocket());
    udp::detail::SendWouldBlock(udp.ListenSocket());  // armed already: still one
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 2; }));
    DrainPosted();
    EXPECT_FALSE(RunLoopUntil([&] { return writeReady > 2; }, 200ms));
}

TEST_F(Listening, NoBuffersOnTheWayOutArmsOneMoreWriteReadyAfterAPause)
{
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));
    udp::detail::SendNoBuffers(udp.ListenSocket());
    udp::detail::SendNoBuffers(udp.ListenSocket());  // the pause runs already: still one
    DrainPosted();
    EXPECT_EQ(writeReady, 1) << "the socket has room at once: only the pause may end the wait";
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 2; }));
    DrainPosted();
    EXPECT_FALSE(RunLoopUntil([&] { return writeReady > 2; }, 200ms));
}

TEST_F(Listening, StopListenEndsTheNotifications)
{
    udp.StopListen();
    EXPECT_FALSE(udp.Active());
    EXPECT_FALSE(udp::detail::Registered(udp.ListenSocket()));
    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "unheard"));
    DrainPosted();  // the FD_WRITE posted at registration is gone with it
    EXPECT_FALSE(RunLoopUntil([&] { return received > 0; }, 200ms));
    EXPECT_EQ(writeReady, 0);
}

// A receiver's answer that nobody listens at its port wakes the socket (the error queue),
// but it is no error of the socket's: no error event, no box, and the next send goes out.
TEST(UdpSockUtilMessages, APortUnreachableAnswerIsNoSocketError)
{
    for (bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler);
        ErrorRecorder shown;
        TUdpSockUtil udp(nullptr);
        std::vector<int> errors;
        int woken = 0;
        if (withHandler)
            udp.SetOnError([&](TObject*, int code) { errors.push_back(code); });
        udp.SetOnWriteReady([&](TObject*) { ++woken; });
        udp.SetLocalPort(FreeUdpPort());
        udp.SetRemoteHost("127.0.0.1");
        udp.SetRemotePort(FreeUdpPort());  // nobody listens there
        udp.Listen();
        // The answer is waiting (the loop, which could take it, does not run here) when the
        // notification posted at registration is delivered.
        pollfd answer{static_cast<int>(udp.ListenSocket()), 0, 0};
        ASSERT_EQ(udp.SendBuf("x", 1, 0), 1);
        ASSERT_EQ(poll(&answer, 1, 5000), 1);
        ASSERT_TRUE(RunLoopUntil([&] { return woken > 0; }));
        // Another answer waits unseen: the next send must not fail with it.
        ASSERT_EQ(udp.SendBuf("y", 1, 0), 1);
        ASSERT_EQ(poll(&answer, 1, 5000), 1);
        EXPECT_EQ(udp.SendBuf("z", 1, 0), 1);
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(shown.Shown().empty()) << shown.LastText();
    }
}

// A report left in the error queue with no error set (someone took the error, not the report)
// keeps the socket's exceptional state up, and a receive that finds nothing no longer looks at
// the queue: the error notifier armed with FD_READ takes it. A listener that receives at each
// event neither spins on it nor hears an error.
TEST_F(Listening, AReportWaitingWithoutAnErrorIsTakenAndWakesNothingMore)
{
    int datagrams = 0;
    udp.SetOnReceive([&](TObject*) {
        ++received;
        char buf[8];
        TUdpReceived got;
        while (udp.ReceiveBuf(buf, sizeof buf, got))
            ++datagrams;
    });
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort(FreeUdpPort());  // nobody listens there
    const int fd = static_cast<int>(udp.ListenSocket());
    pollfd report{fd, 0, 0};
    ASSERT_EQ(udp.SendBuf("x", 1, 0), 1);
    ASSERT_EQ(poll(&report, 1, 5000), 1);
    int error = 0;
    socklen_t len = sizeof error;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len), 0);
    EXPECT_EQ(error, ECONNREFUSED);
    report.revents = 0;
    ASSERT_EQ(poll(&report, 1, 0), 1) << "the report still waits";

    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "one"));
    ASSERT_TRUE(RunLoopUntil([&] { return datagrams == 1; }));
    DrainPosted();
    EXPECT_FALSE(RunLoopUntil([&] { return received > 3; }, 300ms)) << "woken again and again";
    report.revents = 0;
    EXPECT_EQ(poll(&report, 1, 0), 0) << "the report was taken";
    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "two"));
    ASSERT_TRUE(RunLoopUntil([&] { return datagrams == 2; }));
    EXPECT_TRUE(errors.empty());
}

// While another thread sends, the socket is tied before it starts, and the loop leaves the
// reports in the error queue to that thread's sends: a report the loop took between a send
// that failed with it and that send's own look would turn it into a drop. Given back, the
// loop takes them again.
TEST_F(Listening, WhileAnotherThreadSendsTheLoopLeavesTheReportsToItsSends)
{
    ASSERT_TRUE(RunLoopUntil([&] { return writeReady == 1; }));
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort(FreeUdpPort());  // nobody listens there
    udp.SetTieToTarget(true);
    const int fd = static_cast<int>(udp.ListenSocket());
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    ASSERT_NE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0) << "tied before a send";

    udp.SetSendingThread(true);
    peerLen = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0) << "not tied before the thread";
    EXPECT_EQ(ntohs(peer.sin_port), udp.RemotePort());
    pollfd report{fd, 0, 0};
    ASSERT_EQ(udp.SendBuf("x", 1, 0), 1);
    ASSERT_EQ(poll(&report, 1, 5000), 1);
    DrainPosted();
    EXPECT_FALSE(RunLoopUntil([] { return false; }, 200ms));
    report.revents = 0;
    EXPECT_EQ(poll(&report, 1, 0), 1) << "the loop took the report";
    // The sender's next send meets it, takes it, and goes out.
    EXPECT_EQ(udp.SendBuf("y", 1, 0), 1);

    udp.SetSendingThread(false);
    ASSERT_EQ(poll(&report, 1, 5000), 1);
    EXPECT_TRUE(RunLoopUntil([&] {
        report.revents = 0;
        return poll(&report, 1, 0) == 0;
    })) << "given back, the loop takes the reports again";
    EXPECT_TRUE(errors.empty());
}

// FD_READ is armed again by each receive, as the one-shot rule of Windows Sockets has it: it
// comes again while a datagram waits, and after the last one only for the next to arrive.
// Each datagram is taken whole with its sender; one longer than the buffer is told so.
TEST_F(Listening, EachReceiveArmsOneMoreReceiveEvent)
{
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp.LocalPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const char* text : {"one", "second"})
        ASSERT_EQ(sendto(sender, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(strlen(text)));
    sockaddr_in self{};
    socklen_t selfLen = sizeof self;
    ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr*>(&self), &selfLen), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return received == 1; }));
    DrainPosted();
    EXPECT_EQ(received, 1) << "once per registration until a receive";

    char buf[16];
    TUdpReceived got;
    ASSERT_TRUE(udp.ReceiveBuf(buf, sizeof buf, got));
    EXPECT_EQ(std::string(buf, std::size_t(got.Len)), "one");
    EXPECT_FALSE(got.Truncated);
    EXPECT_EQ(got.FromAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(got.FromPort, ntohs(self.sin_port));
    ASSERT_TRUE(RunLoopUntil([&] { return received == 2; })) << "the second one waits";

    ASSERT_TRUE(udp.ReceiveBuf(buf, 3, got));
    EXPECT_TRUE(got.Truncated);
    EXPECT_EQ(std::string(buf, std::size_t(got.Len)), "sec");
    EXPECT_FALSE(udp.ReceiveBuf(buf, sizeof buf, got)) << "taken, with its rest";
    DrainPosted();
    EXPECT_FALSE(RunLoopUntil([&] { return received > 2; }, 200ms)) << "armed with nothing waiting";

    ASSERT_EQ(sendto(sender, "3", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ASSERT_TRUE(RunLoopUntil([&] { return received == 3; }));
    close(sender);
    EXPECT_TRUE(errors.empty());
}

// The answer that nobody listens where an earlier datagram went fails no receive: none waits,
// nothing is reported, and the next datagram is taken.
TEST(UdpSockUtilMessages, AnAnswerToAnEarlierSendIsNoReceiveError)
{
    TUdpSockUtil udp(nullptr);
    std::vector<int> errors;
    udp.SetOnError([&](TObject*, int code) { errors.push_back(code); });
    udp.SetLocalPort(FreeUdpPort());
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort(FreeUdpPort());  // nobody listens there
    udp.Listen();
    pollfd socket{static_cast<int>(udp.ListenSocket()), POLLIN, 0};
    ASSERT_EQ(udp.SendBuf("x", 1, 0), 1);
    ASSERT_EQ(poll(&socket, 1, 5000), 1);
    EXPECT_NE(socket.revents & POLLERR, 0) << "the answer waits";
    char buf[8];
    TUdpReceived got;
    EXPECT_FALSE(udp.ReceiveBuf(buf, sizeof buf, got));
    ASSERT_TRUE(SendToLoopback(udp.LocalPort(), "ok"));
    ASSERT_EQ(poll(&socket, 1, 5000), 1);
    ASSERT_TRUE(udp.ReceiveBuf(buf, sizeof buf, got));
    EXPECT_EQ(std::string(buf, std::size_t(got.Len)), "ok");
    EXPECT_TRUE(errors.empty());
}

// Both ways of registering keep the same rules: FD_WRITE at once, FD_READ once a datagram
// waits and again only after a receive, and an error the socket has pending told once, with
// its code. A window gets them as messages, the error in place of the FD_READ it woke; a sink
// straight, the error on its own (Qt's own loop may run the FD_READ it woke first).
TEST(SocketLayerNotifications, AWindowAndASinkHearTheSameEvents)
{
    struct Heard {
        int reads = 0, writes = 0;
        std::vector<int> errors;
        void Event(long event, int code)
        {
            if (code)
                errors.push_back(code);
            else if (event == udp::FD_READ)
                ++reads;
            else if (event == udp::FD_WRITE)
                ++writes;
        }
    };
    struct Sink : udp::TSocketEvents {
        Heard* heard;
        explicit Sink(Heard* h) : heard(h) {}
        void SocketEvent(long event, int code) override { heard->Event(event, code); }
    };
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "sink");
        Heard heard;
        Sink sink(&heard);
        TMessageTarget target([&](TMessage& m) {
            heard.Event(long(m.LParam & 0xFFFF), int((std::uintptr_t(m.LParam) >> 16) & 0xFFFF));
        });
        udp::SocketLayer& layer = udp::Sockets();
        const udp::TSocket s = layer.Socket(udp::WS_AF_INET, udp::WS_SOCK_DGRAM, 0);
        ASSERT_NE(s, udp::INVALID_SOCKET);
        const int fd = int(s);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t selfLen = sizeof self;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen), 0);
        const long events = udp::FD_READ | udp::FD_WRITE;
        ASSERT_EQ(window ? layer.WSAAsyncSelect(s, &target, 0x1667, events) : layer.SelectEvents(s, &sink, events), 0);

        ASSERT_TRUE(RunLoopUntil([&] { return heard.writes == 1; }));
        ASSERT_TRUE(SendToLoopback(ntohs(self.sin_port), "one"));
        ASSERT_TRUE(RunLoopUntil([&] { return heard.reads == 1; }));
        char buf[8];
        udp::TSockAddrIn from;
        int fromLen = sizeof from;
        ASSERT_EQ(layer.RecvFrom(s, buf, sizeof buf, 0, &from, &fromLen), 3);

        // Without the error queue a connected socket keeps the receiver's answer as its error.
        const int off = 0;
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &off, sizeof off), 0);
        sockaddr_in closed = self;
        closed.sin_port = htons(FreeUdpPort());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
        ASSERT_TRUE(RunLoopUntil([&] { return !heard.errors.empty(); }));
        EXPECT_FALSE(RunLoopUntil([&] { return heard.errors.size() > 1; }, 200ms));
        EXPECT_EQ(heard.errors, std::vector<int>{udp::WSAECONNREFUSED});
        if (window) {
            EXPECT_EQ(heard.reads, 1);
        }
        EXPECT_EQ(heard.writes, 1);
        EXPECT_EQ(layer.CloseSocket(s), 0);
        EXPECT_FALSE(udp::detail::Registered(s));
    }
}
