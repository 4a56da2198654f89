// The forwarding thread as the service's watchdog sees it: stuck only while it neither reads,
// sends, nor waits for the device or for room.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/app/LoopbackForwarding.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ForwarderWatch : public LoopbackForwarding {};

TEST_F(ForwarderWatch, AThreadHeldInsideItsWorkIsStalledForAsLongAndOneThatEndedIsNot)
{
    ASSERT_NO_FATAL_FAILURE(Listen());
    port.OpenPort();

    // The first datagram sent holds the thread inside its work until released.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    int handled = 0;
    forwarder.SetOnHandled([&] {
        std::unique_lock lock(mutex);
        ++handled;
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        inside = false;
    });
    EXPECT_EQ(forwarder.Stalled(), 0ns) << "no thread";
    forwarder.Run();
    ASSERT_TRUE(forwarder.Threaded());

    pty.Write("held");
    Clock::time_point held;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
        held = Clock::now();
    }
    std::string bytes;
    ASSERT_TRUE(receiver->Receive(bytes, nullptr, 10s));
    EXPECT_EQ(bytes, "held");
    // Stuck since before it was seen inside: at least as long as the test has looked since.
    const Clock::duration looked = Clock::now() - held;
    const auto stalled = forwarder.Stalled();
    EXPECT_GE(stalled, looked);
    EXPECT_LT(stalled, 60s);

    // Let go: back asleep in the read, where it may wait for the device for ever. The next
    // chunk is read from there; its send is told once the thread has gone round again.
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    pty.Write("next");
    ASSERT_TRUE(receiver->Receive(bytes, nullptr, 10s));
    EXPECT_EQ(bytes, "next");
    forwarder.Halt();
    EXPECT_EQ(forwarder.Stalled(), 0ns) << "ended";
    forwarder.Run();
    EXPECT_LT(forwarder.Stalled(), 10s);
    forwarder.Halt();
    port.ClosePort();
}
