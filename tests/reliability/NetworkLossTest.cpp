// The network fails or stalls while the bridge runs, through the real window: sends that
// fail are dropped and told once, a full socket queue pauses reading, the window answers.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/bridge/Forwarder.h"
#include "app/window/Unit1_p.h"
#include "framework/Application.h"
#include "serial/CPort.h"
#include "tests/reliability/BridgeNet.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

namespace {
constexpr auto kSettle = std::chrono::milliseconds(500);

// Tells when the bridge has forwarded what was fed (sent or dropped), and whether the chunk
// handler runs now (where the loop forwards; the thread leaves it silent).
class HandlerWatch {
public:
    explicit HandlerWatch(const TForm1Parts& parts) : forwarder_(*parts.forwarder), forward_(parts.cp->OnRxChar())
    {
        // The loop waits for events: a send or drop on the forwarding thread is made one.
        parts.forwarder->SetOnHandled(
            [] { QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); });
        parts.cp->SetOnRxChar([this](TObject* sender, int count) {
            inside_ = true;
            forward_(sender, count);
            inside_ = false;
        });
    }
    bool Inside() const { return inside_; }
    // Writes to the device and runs the loop until the bridge has sent or dropped it.
    bool Feed(PtyPair& pty, const std::string& bytes)
    {
        const std::uint64_t until = forwarder_.Handled() + bytes.size();
        pty.Write(bytes);
        return RunLoopUntil([&] { return forwarder_.Handled() >= until; });
    }

private:
    const Forwarder& forwarder_;
    TRxCharEvent forward_;
    bool inside_ = false;
};

// The error box, as the user would meet it: each showing, and whether it came from inside
// the chunk handler or on top of another box.
struct BoxLog {
    struct Shown {
        std::string caption, text;
        bool insideHandler;
        int open;  // boxes open at that moment, this one included
    };
    std::vector<Shown> shown;
    int open = 0;
    // Runs while a box is open, as the user reads it.
    std::function<void()> whileOpen;

    void Install(const HandlerWatch& watch)
    {
        Application().SetErrorBox([this, &watch](const std::string& caption, const std::string& text,
                                                 const std::string&) {
            ++open;
            shown.push_back({caption, text, watch.Inside(), open});
            if (auto task = std::exchange(whileOpen, nullptr))
                task();
            --open;
        });
    }
};

// Reads the stream the bridge forwards from the peer, checking every byte as it comes.
class StreamCheck {
public:
    explicit StreamCheck(UdpReceiver& receiver) : receiver_(receiver), notifier_(receiver.Fd(), QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] {
            std::string bytes;
            sockaddr_in from{};
            while (receiver_.Receive(bytes, &from, std::chrono::milliseconds(0))) {
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    if (bytes[i] != StreamByte(received_ + i) && firstMismatch_ == UINT64_MAX)
                        firstMismatch_ = received_ + i;
                received_ += bytes.size();
            }
        });
    }
    std::uint64_t Received() const { return received_; }
    std::uint64_t FirstMismatch() const { return firstMismatch_; }

private:
    UdpReceiver& receiver_;
    QSocketNotifier notifier_;
    std::uint64_t received_ = 0;
    std::uint64_t firstMismatch_ = UINT64_MAX;
};

std::string Stream(std::uint64_t from, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = StreamByte(from + i);
    return bytes;
}

// Writes all bytes to the pty beside the window's loop; each wait for room is bounded.
class PtyWriter {
public:
    PtyWriter(int master, std::string bytes)
        : thread_([this, master, bytes = std::move(bytes)] {
              std::size_t done = 0;
              while (done < bytes.size()) {
                  const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
                  if (n > 0) {
                      done += std::size_t(n);
                      continue;
                  }
                  pollfd room{master, POLLOUT, 0};
                  if ((n < 0 && errno != EAGAIN && errno != EINTR) || ::poll(&room, 1, 10000) <= 0)
                      break;
              }
              written_ = done;
              done_ = true;
              QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
          })
    {
    }
    ~PtyWriter() { thread_.join(); }
    // All written, or the writer gave up; the window's loop is woken then.
    bool Done() const { return done_; }
    std::size_t Written() const { return written_; }

private:
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

double MsSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// A click posted as the windowing system would post it, timed until `done` holds.
double ClickMs(QCheckBox* box, const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    QMetaObject::invokeMethod(box, [box] { box->click(); }, Qt::QueuedConnection);
    if (!RunLoopUntil(done, std::chrono::seconds(5)))
        return 1e9;
    return MsSince(t);
}
}  // namespace

class NetworkLoss : public BridgeNet {
protected:
    // A bridge switched on, with its chunk handler watched and its error boxes logged.
    struct Watched {
        explicit Watched(std::unique_ptr<LiveBridge> bridge) : b(std::move(bridge)), watch(TestParts(b->Form()))
        {
            boxes.Install(watch);
        }
        std::unique_ptr<LiveBridge> b;
        HandlerWatch watch;
        BoxLog boxes;
    };
    // Null, with the failure recorded, when the bridge does not switch on.
    std::unique_ptr<Watched> SwitchedOnWatched()
    {
        auto b = SwitchedOnBridge();
        return b ? std::make_unique<Watched>(std::move(b)) : nullptr;
    }
};
using StalledNetwork = BridgeNet;

TEST_F(NetworkLoss, ASendFailureShowsOneBoxAndForwardingGoesOnOnceTheLinkIsBack)
{
    struct Case {
        const char* what;
        bool removePeer;  // the receiver's namespace (and the veth pair) goes; else the link goes down
    };
    for (const Case c : {Case{"link down", false}, Case{"peer namespace removed", true}}) {
        SCOPED_TRACE(c.what);
        auto w = SwitchedOnWatched();
        ASSERT_TRUE(w);
        auto& [b, watch, boxes] = *w;
        b->pty.Write("up");
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*b->receiver, got));
        EXPECT_EQ(got, "up");

        const auto cut = [&] {
            if (c.removePeer) {
                b->receiver.reset();
                peer_.reset();
            } else {
                ASSERT_TRUE(peer_->SetLinkUp(false));
            }
        };
        cut();
        // A run of several datagrams (one batch) fails as single ones do.
        for (const std::string& chunk : {std::string("lost"), std::string(5000, 'x'), std::string("and this")})
            ASSERT_TRUE(watch.Feed(b->pty, chunk)) << chunk.size();
        ASSERT_TRUE(LoopResponds(kSettle));
        ASSERT_EQ(boxes.shown.size(), 1u) << "one box for the whole run of failures";
        EXPECT_EQ(boxes.shown[0].caption, "Brixel");
        EXPECT_NE(boxes.shown[0].text.find("(10051), bei API 'SendTo'"), std::string::npos) << boxes.shown[0].text;
        EXPECT_FALSE(boxes.shown[0].insideHandler);
        EXPECT_TRUE(TestParts(b->Form()).cp->Connected());
        EXPECT_EQ(TestParts(b->Form()).aktiv_chk->text(), "Deaktivieren");

        // Back without a click: the next chunk goes out.
        if (c.removePeer) {
            ASSERT_TRUE(RemakePeer());
            b->receiver = PeerReceiver();
            ASSERT_TRUE(b->receiver);
        } else {
            ASSERT_TRUE(peer_->SetLinkUp(true));
        }
        QElapsedTimer resumed;
        resumed.start();
        b->pty.Write("back");
        ASSERT_TRUE(AwaitDatagram(*b->receiver, got));
        EXPECT_EQ(got, "back");  // what failed meanwhile was dropped, not sent late
        std::printf("%s: forwarding again %.1f ms after the link was back\n", c.what, MsSince(resumed));
        EXPECT_EQ(boxes.shown.size(), 1u);

        // A send that succeeded ends the run: the next failure is told again.
        cut();
        ASSERT_TRUE(watch.Feed(b->pty, "lost again"));
        ASSERT_TRUE(LoopResponds(kSettle));
        EXPECT_EQ(boxes.shown.size(), 2u);
        if (c.removePeer)
            ASSERT_TRUE(RemakePeer());
        else
            ASSERT_TRUE(peer_->SetLinkUp(true));
    }
}

TEST_F(NetworkLoss, AnOpenBoxIsNeverJoinedByASecondOne)
{
    auto w = SwitchedOnWatched();
    ASSERT_TRUE(w);
    auto& [b, watch, boxes] = *w;
    ASSERT_TRUE(peer_->SetLinkUp(false));

    // While the user reads the first box, the bridge goes on: a send succeeds, and a new run
    // of failures begins. Its box waits until this one is closed.
    std::string between;
    boxes.whileOpen = [&] {
        ASSERT_TRUE(peer_->SetLinkUp(true));
        b->pty.Write("between");
        ASSERT_TRUE(AwaitDatagram(*b->receiver, between));
        ASSERT_TRUE(peer_->SetLinkUp(false));
        ASSERT_TRUE(watch.Feed(b->pty, "fails again"));
        ASSERT_TRUE(LoopResponds(kSettle));
        EXPECT_EQ(boxes.shown.size(), 1u);
    };
    ASSERT_TRUE(watch.Feed(b->pty, "fails"));
    ASSERT_TRUE(LoopResponds(kSettle));
    ASSERT_TRUE(LoopResponds(kSettle));
    EXPECT_EQ(between, "between");
    ASSERT_EQ(boxes.shown.size(), 2u);
    for (const auto& shown : boxes.shown) {
        EXPECT_EQ(shown.open, 1);
        EXPECT_FALSE(shown.insideHandler);
    }
    ASSERT_TRUE(peer_->SetLinkUp(true));
}

TEST_F(StalledNetwork, TheLoopRunsWhileDatagramsAreHeldAndNoByteIsLost)
{
    auto b = SwitchedOnBridge();
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    const TForm1Parts p = TestParts(f);
    // A small socket queue in front of a slow link: the queue is full almost at once.
    const int sndbuf = 4096;
    ASSERT_EQ(setsockopt(int(p.udp->ListenSocket()), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    std::string why;
    if (!peer_->ShapeOutgoing(256, &why))
        GTEST_SKIP() << "cannot shape the link: " << why;
    ASSERT_EQ(fcntl(b->pty.Master(), F_SETFL, fcntl(b->pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    const int rcvbuf = 4 << 20;
    setsockopt(b->receiver->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    StreamCheck check(*b->receiver);

    // 48 KiB at 32 KB/s: about a second and a half of a queue that is full.
    constexpr std::size_t kBytes = 48 * 1024;
    double worstLateMs = 0;
    int samples = 0, holding = 0;
    QElapsedTimer since;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        worstLateMs = std::max(worstLateMs, MsSince(since) - 10.0);
        since.restart();
        ++samples;
        holding += p.forwarder->WaitingForRoom();
    });
    since.start();
    probe.start(10);
    std::size_t written = 0;
    {
        PtyWriter writer(b->pty.Master(), Stream(0, kBytes));
        EXPECT_TRUE(RunLoopUntil([&] { return writer.Done() && check.Received() >= writer.Written(); },
                                 std::chrono::seconds(20)));
        written = writer.Written();
    }
    probe.stop();
    std::printf("stalled queue: %zu bytes in, %llu out; %d of %d samples holding; worst timer lateness %.1f ms\n",
                written, static_cast<unsigned long long>(check.Received()), holding, samples, worstLateMs);
    EXPECT_EQ(written, kBytes);
    EXPECT_EQ(check.Received(), kBytes);
    EXPECT_EQ(check.FirstMismatch(), UINT64_MAX) << "first wrong byte at offset " << check.FirstMismatch();
    // The timers ran while datagrams were held: the loop never waited for room. How late they
    // ran is a figure for the benchmark, not a bound a slow machine could miss.
    EXPECT_GT(holding, 0) << "the queue never filled: the test did not stall the bridge";

    // Clicks while datagrams are held: off and on again, each at once.
    PtyWriter more(b->pty.Master(), Stream(kBytes, 16 * 1024));
    ASSERT_TRUE(RunLoopUntil([&] { return p.forwarder->WaitingForRoom(); }));
    const double offMs = ClickMs(p.aktiv_chk, [&] { return !p.cp->Connected(); });
    EXPECT_EQ(p.aktiv_chk->text(), "Aktivieren");
    const double onMs = ClickMs(p.aktiv_chk, [&] { return p.cp->Connected() && p.udp->Active(); });
    EXPECT_EQ(p.aktiv_chk->text(), "Deaktivieren");
    std::printf("stalled queue: click off %.1f ms, click on %.1f ms\n", offMs, onMs);
    EXPECT_LT(offMs, 1e9) << "the click off never took effect";
    EXPECT_LT(onMs, 1e9) << "the click on never took effect";
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
    // The bridge is on again and takes the rest.
    EXPECT_TRUE(RunLoopUntil([&] { return more.Done(); }, std::chrono::seconds(20)));
    p.aktiv_chk->click();
}

TEST_F(StalledNetwork, DatagramsASmallQueueOnTheWayOutDropsAreHeldAndSentLater)
{
    auto b = SwitchedOnBridge();
    ASSERT_TRUE(b);
    const TForm1Parts p = TestParts(b->Form());
    // The socket queue is large; the link's queue holds only 20 kB, and the kernel drops what
    // does not fit while the socket still reports room.
    std::string why;
    if (!peer_->ShapeOutgoingWithQueue(2000, 20000, &why))
        GTEST_SKIP() << "cannot shape the link: " << why;
    ASSERT_EQ(fcntl(b->pty.Master(), F_SETFL, fcntl(b->pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    const int rcvbuf = 4 << 20;
    setsockopt(b->receiver->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    StreamCheck check(*b->receiver);

    // 256 KiB at 250 kB/s: about a second with the link's queue full.
    constexpr std::size_t kBytes = 256 * 1024;
    const long long dropsBefore = SnmpCounter("Udp", "SndbufErrors");
    int samples = 0, holding = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++samples;
        holding += p.forwarder->WaitingForRoom();
    });
    probe.start(10);
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = ProcessCpuSeconds();
    std::size_t written = 0;
    {
        PtyWriter writer(b->pty.Master(), Stream(0, kBytes));
        EXPECT_TRUE(RunLoopUntil([&] { return writer.Done() && check.Received() >= writer.Written(); },
                                 std::chrono::seconds(20)));
        written = writer.Written();
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    probe.stop();
    std::printf("20 kB link queue: %zu bytes in, %llu out in %.2f s; %d of %d samples holding; "
                "%lld drops on the way out; %.3f s CPU while it ran, %.3f s idle after\n",
                written, static_cast<unsigned long long>(check.Received()), MsSince(wall) / 1000, holding, samples,
                SnmpCounter("Udp", "SndbufErrors") - dropsBefore, cpu, CpuSecondsWhileIdle(kSettle));
    EXPECT_EQ(written, kBytes);
    EXPECT_EQ(check.Received(), kBytes) << "datagrams the link's queue dropped were lost";
    EXPECT_EQ(check.FirstMismatch(), UINT64_MAX) << "first wrong byte at offset " << check.FirstMismatch();
    EXPECT_GT(holding, 0) << "the queue never overflowed: the test did not stall the bridge";
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
    EXPECT_FALSE(p.forwarder->WaitingForRoom());
    p.aktiv_chk->click();
}

TEST_F(NetworkLoss, APortUnreachableFromTheReceiverChangesNothing)
{
    auto b = SwitchedOnBridge();
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    HandlerWatch watch(TestParts(f));
    BoxLog boxes;
    boxes.Install(watch);
    std::string got;
    b->pty.Write("up");
    ASSERT_TRUE(AwaitDatagram(*b->receiver, got));

    // Nobody listens at the target now: the peer answers each datagram with port unreachable.
    b->receiver.reset();
    const long long reportsBefore = SnmpCounter("Icmp", "InDestUnreachs");
    ASSERT_GE(reportsBefore, 0);
    const int fd = int(TestParts(f).udp->ListenSocket());
    long long expected = reportsBefore;
    for (const char* chunk : {"nobody", "hears", "these"}) {
        ASSERT_TRUE(watch.Feed(b->pty, chunk)) << chunk;
        // Counted before it is queued; the loop, which could take it, does not run here.
        ++expected;
        if (SnmpCounter("Icmp", "InDestUnreachs") < expected) {
            pollfd report{fd, 0, 0};
            ::poll(&report, 1, 5000);
        }
        ASSERT_GE(SnmpCounter("Icmp", "InDestUnreachs"), expected) << "no port unreachable for " << chunk;
    }
    // The reports wait in the socket: they must not wake the loop again and again.
    const double idleCpu = CpuSecondsWhileIdle(kSettle);
    EXPECT_LT(idleCpu, 0.1) << "the loop keeps waking while reports wait";

    // A receiver again: every chunk from now on arrives, and no box was shown.
    b->receiver = PeerReceiver();
    ASSERT_TRUE(b->receiver);
    for (const char* chunk : {"back", "and on"}) {
        b->pty.Write(chunk);
        ASSERT_TRUE(AwaitDatagram(*b->receiver, got)) << chunk;
        EXPECT_EQ(got, chunk);
    }
    ASSERT_TRUE(LoopResponds(kSettle));
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
}
