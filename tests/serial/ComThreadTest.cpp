// The event thread with the recording device: dispatch order, hand-overs, closing.
#include <gtest/gtest.h>

#include <cerrno>

#include "framework/MessageTarget.h"
#include "serial/EComPort.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/Wait.h"

namespace {

using Lines = std::vector<std::string>;

// Waits for `n` journal entries: smNone records on the event thread, the others need the loop.
bool AwaitEntries(const Journal& j, TSyncMethod sync, std::size_t n)
{
    if (sync == smNone)
        return j.AwaitCount(n);
    return RunLoopUntil([&] { return j.Entries().size() >= n; });
}

std::string SyncName(const ::testing::TestParamInfo<TSyncMethod>& info)
{
    static const char* const names[] = {"ThreadSync", "WindowSync", "None"};
    return names[info.param];
}

class Dispatch : public ::testing::TestWithParam<TSyncMethod> {
protected:
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    void SetUp() override
    {
        f.port.SetSyncMethod(GetParam());
        f.port.OpenPort();
        j.Attach(f.port);
    }
};

TEST_P(Dispatch, AllTenEventsInTheFixedOrder)
{
    f.devices.SetModemStatus(MS_CTS_ON | MS_DSR_ON);
    f.devices.InjectErrors(CE_FRAME | CE_RXPARITY);  // parity dropped: Check is off
    // An error reported with the data must reach OnError before the count query clears it.
    f.devices.InjectBytes("abc", EventsToMask(AllComEvents));
    ASSERT_TRUE(AwaitEntries(j, GetParam(), 10));
    EXPECT_EQ(j.Entries(), Lines({"Error Frame", "RxChar 3", "TxEmpty", "Break", "Ring", "CTS 1", "DSR 1",
                                  "RxFlag", "RLSD 0", "Rx80Full"}));
    EXPECT_EQ(j.AllOnMainThread(), GetParam() != smNone);
}

TEST_P(Dispatch, NothingForAnEmptyQueueOrClearedErrors)
{
    // The count is read when the step runs: the bytes were read in between.
    f.devices.InjectEvents(EV_RXCHAR | EV_ERR | EV_RING);
    ASSERT_TRUE(AwaitEntries(j, GetParam(), 1));
    EXPECT_EQ(j.Entries(), Lines({"Ring"}));
}

TEST_P(Dispatch, ReadBytesInTheHandlerReturnsTheCountedBytes)
{
    std::string got;
    f.port.SetOnRxChar([&](TObject* sender, int count) {
        EXPECT_EQ(sender, &f.port);
        std::string buffer(static_cast<std::size_t>(count) + 10, '\0');
        int n = f.port.ReadBytes(buffer.data(), static_cast<int>(buffer.size()));  // asks for more than waits
        got.assign(buffer.data(), static_cast<std::size_t>(n));
        j.Add("RxChar " + std::to_string(count));
    });
    f.devices.InjectBytes(std::string("x\0y", 3));
    ASSERT_TRUE(AwaitEntries(j, GetParam(), 1));
    EXPECT_EQ(got, std::string("x\0y", 3));
    EXPECT_EQ(f.devices.Waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sync, Dispatch, ::testing::Values(smThreadSync, smWindowSync, smNone), SyncName);

TEST(DispatchWindowSync, EarlyReplyReleasesTheEventThread)
{
    FakePort f;
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    ASSERT_NE(f.port.NotificationTarget(), nullptr);
    bool released = false;
    f.port.SetOnRxChar([&](TObject*, int) {
        // Still inside the handler: the event thread has already gone back to waiting.
        released = f.devices.AwaitWaits(2);
    });
    f.devices.InjectBytes("z");
    ASSERT_TRUE(RunLoopUntil([&] { return released; }));
    f.port.ClosePort();
    EXPECT_EQ(f.port.NotificationTarget(), nullptr);
}

TEST(DispatchWindowSync, OtherMessagesAndBitsAreIgnored)
{
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    j.Attach(f.port);
    TMessageTarget* target = f.port.NotificationTarget();
    EXPECT_EQ(target->Send(WM_USER + 7, EV_RING, 0), 0);
    target->Send(WM_COMEVENT, 0x0200, 0);
    target->Send(WM_COMEVENT, EV_RING, 0);
    EXPECT_EQ(j.Entries(), Lines({"Ring"}));
}

// A hand-over that is under way when the port closes still completes, inside ClosePort.
class CloseDuringHandOver : public ::testing::TestWithParam<TSyncMethod> {};

TEST_P(CloseDuringHandOver, Completes)
{
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    f.port.SetSyncMethod(GetParam());
    f.port.OpenPort();
    j.Attach(f.port);
    std::string read;
    f.port.SetOnRxChar([&](TObject*, int count) {
        char buffer[16];
        read.assign(buffer, static_cast<std::size_t>(f.port.ReadBytes(buffer, count)));
        j.Add("RxChar " + std::to_string(count));
    });
    f.devices.InjectBytes("hello", EV_TXEMPTY | EV_RING);
    // The thread has left its wait and is handing over; the main loop has not run it.
    ASSERT_TRUE(f.devices.AwaitFired(1));
    f.port.ClosePort();
    EXPECT_FALSE(f.port.Connected());
    auto e = j.Entries();
    auto at = [&](const char* entry) { return std::find(e.begin(), e.end(), entry) - e.begin(); };
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(), "AfterClose");
    EXPECT_LT(at("BeforeClose"), at("TxEmpty"));
    EXPECT_LT(at("TxEmpty"), at("Ring"));
    EXPECT_LT(at("Ring"), at("AfterClose"));
    // Under smWindowSync the released thread's final purge may beat the handler to the bytes.
    if (GetParam() == smThreadSync) {
        EXPECT_LT(at("RxChar 5"), at("TxEmpty"));
        EXPECT_EQ(read, "hello");
    }
}

INSTANTIATE_TEST_SUITE_P(Sync, CloseDuringHandOver, ::testing::Values(smThreadSync, smWindowSync), SyncName);

TEST(DispatchFailures, ThreadSyncExceptionStopsEventsSilentlyUntilReopen)
{
    ErrorRecorder errors;
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    f.port.OpenPort();
    j.Attach(f.port);
    f.port.SetOnRxChar([&](TObject*, int) {
        j.Add("RxChar");
        throw Exception("handler failed");
    });
    f.devices.InjectBytes("a");
    ASSERT_TRUE(RunLoopUntil([&] { return j.Entries().size() == 1; }));
    f.port.EventThread()->WaitFor();  // the body ended with the exception
    EXPECT_EQ(f.devices.Waits(), 1);
    EXPECT_TRUE(f.port.Connected());
    EXPECT_TRUE(errors.Shown().empty());

    f.port.SetOnRxChar([&](TObject*, int count) { j.Add("again " + std::to_string(count)); });
    f.port.ClosePort();
    f.port.OpenPort();
    j.Clear();
    f.devices.InjectBytes("b");
    ASSERT_TRUE(RunLoopUntil([&] { return !j.Entries().empty(); }));
    EXPECT_EQ(j.Entries(), Lines({"again 1"}));
}

TEST(DispatchFailures, WindowSyncExceptionIsShownAndEventsGoOn)
{
    ErrorRecorder errors;
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    f.port.SetOnRxChar([&](TObject*, int count) {
        char buffer[8];
        f.port.ReadBytes(buffer, count);
        j.Add("RxChar");
        if (j.Entries().size() == 1)
            throw Exception("handler failed");
    });
    f.devices.InjectBytes("a");
    ASSERT_TRUE(RunLoopUntil([&] { return errors.Shown().size() == 1; }));
    EXPECT_EQ(errors.LastText(), "handler failed");
    f.devices.InjectBytes("b");
    ASSERT_TRUE(RunLoopUntil([&] { return j.Entries().size() == 2; }));
}

TEST(DispatchFailures, QueryFailuresRaiseTheirCodes)
{
    FakePort f;
    f.port.SetEvents({});
    f.port.OpenPort();
    struct Case {
        const char* op;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"ClearCommError", [&] { f.port.InputQueueCount(); }, CError_ClearComFailed},
        {"ClearCommError", [&] { f.port.TakeLineErrors(); }, CError_ClearComFailed},
        {"GetCommModemStatus", [&] { f.port.ModemLineStates(); }, CError_ModemStatFailed},
        {"ReadFile", [&] { char b[4]; f.port.ReadBytes(b, 4); }, CError_ReadFailed},
    };
    for (const Case& c : cases) {
        f.devices.Fail(c.op, 1, EIO);
        try {
            c.call();
            ADD_FAILURE() << c.op;
        } catch (const EComPort& e) {
            EXPECT_EQ(e.ErrorCode(), c.code) << c.op;
            EXPECT_EQ(e.WinErrorCode(), EIO);
        }
    }
    EXPECT_THROW(f.port.StartRead(nullptr, 0, nullptr), EComPort);
    try {
        f.port.AwaitOperation(nullptr);
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_InvalidAsync);
        EXPECT_EQ(e.WinErrorCode(), -1);
    }
}

TEST(DeviceQueries, LineErrorsAndModemLines)
{
    FakePort f;
    f.port.SetEvents({});
    f.port.OpenPort();
    f.devices.InjectErrors(CE_RXPARITY | CE_OVERRUN);
    EXPECT_EQ(f.port.TakeLineErrors(), TComErrors({ceOverrun}));
    f.port.Parity().SetCheck(true);
    f.devices.InjectErrors(CE_RXPARITY);
    EXPECT_EQ(f.port.TakeLineErrors(), TComErrors({ceRxParity}));
    EXPECT_TRUE(f.port.TakeLineErrors().Empty()) << "cleared by the first query";
    f.devices.InjectErrors(CE_FRAME);
    f.devices.InjectBytes("12");
    EXPECT_EQ(f.port.InputQueueCount(), 2);
    EXPECT_TRUE(f.port.TakeLineErrors().Empty()) << "the count query cleared it";

    f.devices.SetModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    EXPECT_EQ(f.port.ModemLineStates(), lsCTS | lsDSR | lsRing | lsRLSD);
    f.devices.SetModemStatus(MS_RING_ON);
    EXPECT_EQ(f.port.ModemLineStates(), lsRing);
}

TEST(Reading, ClosedPortAndNegativeCount)
{
    FakePort f;
    char b[4];
    try {
        f.port.ReadBytes(b, 4);
        ADD_FAILURE() << "read on a closed port";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_ReadFailed);
    }
    f.port.SetEvents({});
    f.port.OpenPort();
    f.devices.InjectBytes("abcdef");
    EXPECT_EQ(f.port.ReadBytes(b, -1), 0);
    EXPECT_EQ(f.port.ReadBytes(b, 4), 4);
    EXPECT_EQ(std::string(b, 4), "abcd");
}

}  // namespace
