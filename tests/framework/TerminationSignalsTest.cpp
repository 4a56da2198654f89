// Termination signals reach the loop, not the code they interrupt.
#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

#include "framework/Exceptions.h"
#include "framework/TerminationSignals.h"
#include "tests/support/Wait.h"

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
