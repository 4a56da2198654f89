// Two minutes of continuous data at the pseudo-terminal's full speed through the real window.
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

void WakeLoop() { QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); }
}  // namespace

using Soak = BridgeNet;

TEST_F(Soak, TwoMinutesAtFullSpeedLoseNoByteAndKeepMemoryFlat)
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

    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> writerDone{false}, readerDone{false}, stalled{false};
    std::atomic<std::uint64_t> received{0}, datagrams{0}, firstMismatch{UINT64_MAX};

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
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != StreamByte(offset + i) && firstMismatch == UINT64_MAX)
                    firstMismatch = offset + i;
            offset += bytes.size();
            received = offset;
            ++datagrams;
        }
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
    const bool finished = RunLoopUntil([&] { return readerDone.load(); }, kSoak + std::chrono::seconds(30));
    const long endRss = ProcessLevels::Now().rssKiB;
    sampler.stop();
    writerDone = true;  // ends the reader on a time-out too
    writer.join();
    reader.join();

    std::printf("soak %lld s: %llu bytes written, %llu received in %llu datagrams; VmRSS %ld KiB at %lld s, "
                "%ld KiB at the end, %ld KiB at most\n",
                static_cast<long long>(kSoak.count()), static_cast<unsigned long long>(written.load()),
                static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(datagrams.load()),
                startRss, static_cast<long long>(kWarmUp.count()), endRss, maxRss);
    ::testing::Test::RecordProperty("bytes", std::to_string(received.load()));
    ::testing::Test::RecordProperty("rss_start_kib", std::to_string(startRss));
    ::testing::Test::RecordProperty("rss_end_kib", std::to_string(endRss));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(stalled) << "the bridge stopped taking bytes";
    EXPECT_EQ(received.load(), written.load());
    EXPECT_EQ(firstMismatch.load(), UINT64_MAX) << "first wrong byte at offset " << firstMismatch.load();
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    EXPECT_TRUE(TestParts(f).cp->WatchingEvents());
    EXPECT_GT(startRss, 0);
    EXPECT_LE(endRss, startRss + kRssSlackKiB);
    Click(f);
}
