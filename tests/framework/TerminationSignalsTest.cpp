// Termination signals reach the loop, not the code they interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "framework/Exceptions.h"
#include "framework/TerminationSignals.h"
#include "tests/support/Wait.h"

namespace {

// As the programs do before their first thread: every thread of this test process leaves the
// signals to the loop.
const bool blocked = (BlockTerminationSignals(), true);

}  // namespace

TEST(TerminationSignals, EachSignalIsHandedToTheLoopAndTheOldHandlingComesBack)
{
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        TTerminationSignals signals;
        EXPECT_THROW(TTerminationSignals second, Exception);
        std::vector<int> seen;
        signals.SetHandler([&](int signal) { seen.push_back(signal); });
        for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(signal);
            seen.clear();
            ASSERT_EQ(raise(signal), 0);  // handled by the time raise returns
            EXPECT_TRUE(seen.empty()) << "called inside the signal handler";
            ASSERT_TRUE(RunLoopUntil([&] { return !seen.empty(); }));
            EXPECT_EQ(seen, std::vector<int>{signal});
        }
        // Without a handler a signal is caught and dropped.
        signals.SetHandler(nullptr);
        ASSERT_EQ(raise(SIGTERM), 0);
        EXPECT_FALSE(RunLoopUntil([] { return false; }, std::chrono::milliseconds(50)));
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Sent to the process, a signal goes to a thread that does not block it: none may, or the
// loop would never hear it.
TEST(TerminationSignals, ASignalSentToTheProcessReachesTheLoopWhileOtherThreadsRun)
{
    ASSERT_TRUE(blocked);
    TTerminationSignals signals;
    std::vector<int> seen;
    signals.SetHandler([&](int signal) { seen.push_back(signal); });
    std::promise<void> release;
    std::thread other([&, go = release.get_future()] {
        kill(getpid(), SIGHUP);  // the process's, not this thread's
        go.wait();
    });
    ASSERT_TRUE(RunLoopUntil([&] { return !seen.empty(); }));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2; }));
    release.set_value();
    other.join();
    EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGTERM}));
}

TEST(TerminationSignals, AThreadThatWouldTakeThemIsRefusedLoudly)
{
    std::promise<void> unblocked;
    std::promise<void> release;
    std::thread taker([&, go = release.get_future()] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        unblocked.set_value();
        go.wait();
        // Its entry in /proc may outlast the join by a moment.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
    unblocked.get_future().wait();
    EXPECT_THROW(TTerminationSignals signals, Exception);
    release.set_value();
    taker.join();
    // Once it is gone they are caught again.
    TTerminationSignals signals;
}

// One that came before the catching started is taken as it would have been: here by a
// handler of the test's own, never by the loop.
TEST(TerminationSignals, ASignalFromBeforeTakesItsFormerCourse)
{
    static volatile sig_atomic_t formerly;
    formerly = 0;
    struct sigaction counting {};
    counting.sa_handler = [](int) { formerly = formerly + 1; };
    sigemptyset(&counting.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGHUP, &counting, &before), 0);
    ASSERT_EQ(raise(SIGHUP), 0);  // held: blocked
    EXPECT_EQ(int(formerly), 0);
    {
        TTerminationSignals signals;
        EXPECT_EQ(int(formerly), 1);
        bool heard = false;
        signals.SetHandler([&](int) { heard = true; });
        EXPECT_FALSE(RunLoopUntil([&] { return heard; }, std::chrono::milliseconds(50)));
    }
    sigaction(SIGHUP, &before, nullptr);
}
