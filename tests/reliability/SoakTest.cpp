// Two minutes of continuous data through the real window, written at the pseudo-terminal's
// full speed into a link slower than the bridge, so that the bridge holds again and again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "tests/reliability/BridgeNet.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

namespace {
constexpr auto kSoak = std::chrono::seconds(120);
// Memory is sampled from here on: by then every cache on the path is filled.
constexpr auto kWarmUp = std::chrono::seconds(10);
constexpr auto kSampleEvery = std::chrono::seconds(10);
// A stalled side ends the run instead of hanging it.
constexpr int kStallMs = 10000;
constexpr long kRssSlackKiB = 2048;
// The link's rate: below what the test's receiver reads (with its byte check) on two cores,
// above what the bridge sends, so the narrowest point is the link and the bridge must hold.
constexpr int kLinkKbit = 256'000;

// Where in the stream `bytes` belong, looked for within `window` either side of `near`;
// -1 when nowhere there (bytes no writer wrote).
long long FoundAt(const std::string& bytes, std::uint64_t near, std::uint64_t window)
{
    const std::uint64_t from = near > window ? near - window : 0;
    for (std::uint64_t at = from; at < near + window; ++at) {
        std::size_t i = 0;
        while (i < bytes.size() && bytes[i] == StreamByte(at + i))
            ++i;
        if (i == bytes.size())
            return static_cast<long long>(at);
    }
    return -1;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// An empty call queued to the application's thread. It may be made from any thread and gives a
// sleeping loop a reason to wake and look at the flags again.
void WakeLoop() { QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); }
}  // namespace

using Soak = BridgeNet;

TEST_F(Soak, TwoMinutesIntoASlowerLinkLoseNoByteAndKeepMemoryFlat)
{
    auto b = SwitchedOnBridge();
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    FormHarness& h = b->harness;
    PtyPair& pty = b->pty;
    UdpReceiver* receiver = b->receiver.get();
    // Room for bursts while the reader is descheduled: a full buffer would drop datagrams.
    const int rcvbuf = 64 << 20;
    if (setsockopt(receiver->Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(receiver->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    // The link's queue outgrows the bridge's socket queue: the socket fills, the bridge holds.
    std::string why;
    ASSERT_TRUE(peer_->ShapeOutgoing(kLinkKbit, &why)) << "cannot shape the link: " << why;
    ASSERT_TRUE(peer_->KeepOrder(&why)) << "cannot keep the link's datagrams in order: " << why;
    // A datagram the receiver's full queue drops is counted in the peer, one the bridge's
    // full socket queue refuses (the bridge is held) in ours.
    const long long peerDropsBefore = peer_->PeerSnmpCounter("Udp", "RcvbufErrors");
    const long long heldBefore = SnmpCounter("Udp", "SndbufErrors");
    ASSERT_GE(peerDropsBefore, 0) << "cannot read the peer namespace's UDP counters";
    ASSERT_GE(heldBefore, 0) << "cannot read this namespace's UDP counters";

    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> writerDone{false}, readerDone{false}, stalled{false};
    std::atomic<std::uint64_t> received{0}, datagrams{0}, firstMismatch{UINT64_MAX};
    std::atomic<double> readerCpu{0};
    // Datagrams whose bytes are not the next ones; the first of them: where, and whose bytes.
    std::atomic<std::uint64_t> misplaced{0}, misplacedSize{0};
    std::atomic<long long> misplacedFrom{-1};

    std::thread writer([&] {
        char block[4096];
        std::uint64_t offset = 0;
        const auto end = std::chrono::steady_clock::now() + kSoak;
        while (std::chrono::steady_clock::now() < end) {
            for (std::size_t i = 0; i < sizeof block; ++i)
                block[i] = StreamByte(offset + i);
            std::size_t done = 0;
            while (done < sizeof block) {
                const ssize_t n = ::write(pty.Master(), block + done, sizeof block - done);
                if (n > 0) {
                    done += std::size_t(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                pollfd p{pty.Master(), POLLOUT, 0};
                if (n < 0 && errno == EAGAIN && poll(&p, 1, kStallMs) > 0)
                    continue;
                stalled = true;
                break;
            }
            offset += done;
            written = offset;
            if (stalled)
                break;
        }
        writerDone = true;
        WakeLoop();
    });
    std::thread reader([&] {
        std::string bytes;
        std::uint64_t offset = 0;
        while (!writerDone || offset < written) {
            sockaddr_in from{};
            if (!receiver->Receive(bytes, &from, std::chrono::milliseconds(kStallMs)))
                break;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] == StreamByte(offset + i))
                    continue;
                if (firstMismatch == UINT64_MAX) {
                    firstMismatch = offset + i;
                    misplacedSize = bytes.size();
                    misplacedFrom = FoundAt(bytes, offset, 4 << 20);
                }
                ++misplaced;
                break;
            }
            offset += bytes.size();
            received = offset;
            ++datagrams;
        }
        readerCpu = ThreadCpuSeconds();
        readerDone = true;
        WakeLoop();
    });

    long startRss = 0, maxRss = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const long rss = ProcessLevels::Now().rssKiB;
        if (!startRss)
            startRss = rss;
        maxRss = std::max(maxRss, rss);
        sampler.setInterval(kSampleEvery);
    });
    sampler.start(kWarmUp);
    const auto started = std::chrono::steady_clock::now();
    const bool finished = RunLoopUntil([&] { return readerDone.load(); }, kSoak + std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long endRss = ProcessLevels::Now().rssKiB;
    sampler.stop();
    writerDone = true;  // ends the reader on a time-out too
    writer.join();
    reader.join();
    const long long peerDrops = peer_->PeerSnmpCounter("Udp", "RcvbufErrors") - peerDropsBefore;
    const long long held = SnmpCounter("Udp", "SndbufErrors") - heldBefore;

    std::printf("soak %.1f s into %d kbit/s: %llu bytes written, %llu received in %llu datagrams; "
                "%lld dropped by the receiver's queue; %lld sends refused by a full socket queue (held); "
                "receiver busy %.0f %%; VmRSS %ld KiB at %lld s, %ld KiB at the end, %ld KiB at most\n",
                seconds, kLinkKbit, static_cast<unsigned long long>(written.load()),
                static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(datagrams.load()),
                peerDrops, held, 100 * readerCpu.load() / seconds, startRss, static_cast<long long>(kWarmUp.count()),
                endRss, maxRss);
    ::testing::Test::RecordProperty("bytes", std::to_string(received.load()));
    ::testing::Test::RecordProperty("receiver_drops", std::to_string(peerDrops));
    ::testing::Test::RecordProperty("held_sends", std::to_string(held));
    ::testing::Test::RecordProperty("rss_start_kib", std::to_string(startRss));
    ::testing::Test::RecordProperty("rss_end_kib", std::to_string(endRss));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(stalled) << "the bridge stopped taking bytes";
    EXPECT_GT(held, 0) << "the link never pushed back: this run did not make the bridge hold";
    if (peerDrops != 0) {
        // What the receiver missed says nothing about the bridge.
        ADD_FAILURE() << "test setup failed: the receiver's queue dropped " << peerDrops
                      << " datagrams (UdpRcvbufErrors in the peer namespace), so the bytes missing are the "
                         "receiver's, not the bridge's: on this machine it did not keep up with the link's "
                      << kLinkKbit << " kbit/s";
    } else {
        EXPECT_EQ(received.load(), written.load()) << "the bridge lost bytes";
        EXPECT_EQ(firstMismatch.load(), UINT64_MAX)
            << "first wrong byte at offset " << firstMismatch.load() << ", in a datagram of " << misplacedSize.load()
            << " bytes that held the bytes from offset " << misplacedFrom.load() << " (-1: from nowhere near); "
            << misplaced.load() << " datagrams out of place";
    }
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    EXPECT_TRUE(TestParts(f).cp->WatchingEvents());
    EXPECT_GT(startRss, 0);
    EXPECT_LE(endRss, startRss + kRssSlackKiB);
    Click(f);
}
