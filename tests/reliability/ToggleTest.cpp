// The bridge switched on and off many times: nothing it holds may stay behind.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <cstdio>
#include <malloc.h>

#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "tests/reliability/BridgeNet.h"
#include "tests/support/PtyPair.h"
#include "udp/UdpSockUtil.h"

namespace {
constexpr int kToggles = 1000;
// Includes one forwarded chunk: the first send fills caches once.
constexpr int kWarmUp = 300;
// With a warm-up of 100, warm-up cycle 100 sends the one early chunk; the measured run then sends
// ten, at 100, 200 and so on up to 1000.
constexpr int kChunkEvery = 100;
}  // namespace

using Toggle = BridgeNet;

TEST_F(Toggle, AThousandOnsAndOffsLeaveDescriptorsThreadsAndMemoryWhereTheyWere)
{
    // Each switch-on starts a forwarding thread, and the C library gives new threads arenas of
    // their own, up to 8 per core: their bookkeeping would count as heap in use without being
    // anything the bridge holds. One arena for all, so what is counted is what is allocated.
    mallopt(M_ARENA_MAX, 1);
    auto b = SwitchedOnBridge();
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    FormHarness& h = b->harness;
    Click(f);

    const auto cycle = [&](int i) {
        Click(f);
        if (!TestParts(f).cp->Connected() || !TestParts(f).udp->Active() || !TestParts(f).cp->WatchingEvents())
            return ::testing::AssertionFailure() << "toggle " << i << " did not switch on: " << h.Errors().LastText();
        if (i % kChunkEvery == 0) {
            const std::string chunk = "toggle " + std::to_string(i);
            b->pty.Write(chunk);
            std::string got;
            if (!AwaitDatagram(*b->receiver, got) || got != chunk)
                return ::testing::AssertionFailure() << "toggle " << i << " forwarded \"" << got << '"';
        }
        Click(f);
        const TForm1Parts p = TestParts(f);
        if (p.cp->Connected() || p.udp->Active() || p.aktiv_chk->text() != "Aktivieren")
            return ::testing::AssertionFailure() << "toggle " << i << " did not switch off";
        return ::testing::AssertionSuccess();
    };
    for (int i = 1; i <= kWarmUp; ++i)
        ASSERT_TRUE(cycle(i));
    const ProcessLevels before = ProcessLevels::Now();
    for (int i = 1; i <= kToggles; ++i)
        ASSERT_TRUE(cycle(i));
    const ProcessLevels after = ProcessLevels::Now();

    std::printf("%d toggles: fds %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB, heap in use %zu -> %zu bytes\n",
                kToggles, before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB,
                before.heapBytes, after.heapBytes);
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    ExpectLevelsKept(before, after);
}
