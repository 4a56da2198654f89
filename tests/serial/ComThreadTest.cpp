// The event thread with the recording device: dispatch order, hand-overs, closing.
#include <gtest/gtest.h>

#include <cerrno>

#include "framework/MessageTarget.h"
#include "serial/CPort_p.h"
#include "serial/EComPort.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/Wait.h"

namespace {

using Lines = std::vector<std::string>;

class Dispatch : public ::testing::TestWithParam<HandOver> {
protected:
    HandOverPort p{GetParam()};
    Journal& j = p.j;
    FakePort& f = p.f;
};

TEST_P(Dispatch, AllTenEventsInTheFixedOrder)
{
    f.devices.SetModemStatus(MS_CTS_ON | MS_DSR_ON);
    f.devices.InjectErrors(CE_FRAME | CE_RXPARITY);  // parity dropped: Check is off
    // An error reported with the data must reach OnError before the count query clears it.
    f.devices.InjectBytes("abc", EventsToMask(AllComEvents));
    ASSERT_TRUE(AwaitEntries(j, GetParam().sync, 10));
    EXPECT_EQ(j.Entries(), Lines({"Error Frame", "RxChar 3", "TxEmpty", "Break", "Ring", "CTS 1", "DSR 1",
                                  "RxFlag", "RLSD 0", "Rx80Full"}));
    EXPECT_EQ(j.AllOnMainThread(), GetParam().sync != smNone);
    EXPECT_EQ(TComPortInternals::EventThread(f.port) == nullptr, GetParam() == kLoop) << "a thread only where the loop cannot wait";
}

TEST_P(Dispatch, NothingForAnEmptyQueueOrClearedErrors)
{
    // The count is read when the step runs: the bytes were read in between.
    f.devices.InjectEvents(EV_RXCHAR | EV_ERR | EV_RING);
    ASSERT_TRUE(AwaitEntries(j, GetParam().sync, 1));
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
    ASSERT_TRUE(AwaitEntries(j, GetParam().sync, 1));
    EXPECT_EQ(got, std::string("x\0y", 3));
    EXPECT_EQ(f.devices.Waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sync, Dispatch, ::testing::Values(kLoop, kThreadSync, kWindowSync, kNone), HandOverName);

TEST(DispatchWindowSync, EarlyReplyReleasesTheEventThread)
{
    FakePort f;
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    ASSERT_NE(TComPortInternals::NotificationTarget(f.port), nullptr);
    bool released = false;
    f.port.SetOnRxChar([&](TObject*, int) {
        // Still inside the handler: the event thread has already gone back to waiting.
        released = f.devices.AwaitWaits(2);
    });
    f.devices.InjectBytes("z");
    ASSERT_TRUE(RunLoopUntil([&] { return released; }));
    f.port.ClosePort();
    EXPECT_EQ(TComPortInternals::NotificationTarget(f.port), nullptr);
}

TEST(DispatchWindowSync, OtherMessagesAndBitsAreIgnored)
{
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    j.Attach(f.port);
    TMessageTarget* target = TComPortInternals::NotificationTarget(f.port);
    EXPECT_EQ(target->Send(WM_USER + 7, EV_RING, 0), 0);
    target->Send(WM_COMEVENT, 0x0200, 0);
    target->Send(WM_COMEVENT, EV_RING, 0);
    EXPECT_EQ(j.Entries(), Lines({"Ring"}));
}

// A hand-over that is under way when the port closes still completes, inside ClosePort.
class CloseDuringHandOver : public ::testing::TestWithParam<HandOver> {};

TEST_P(CloseDuringHandOver, Completes)
{
    HandOverPort p(GetParam());
    Journal& j = p.j;
    FakePort& f = p.f;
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
    if (GetParam().sync == smThreadSync) {
        EXPECT_LT(at("RxChar 5"), at("TxEmpty"));
        EXPECT_EQ(read, "hello");
    }
}

INSTANTIATE_TEST_SUITE_P(Sync, CloseDuringHandOver, ::testing::Values(kThreadSync, kWindowSync), HandOverName);

// Where the main loop waits, nothing is under way until the loop looks: closing first drops
// the events with the bytes.
TEST(DispatchLoop, ClosingBeforeTheLoopLookedRaisesNothingMore)
{
    HandOverPort p(kLoop);
    p.f.devices.InjectBytes("hello", EV_TXEMPTY | EV_RING);
    p.f.devices.ClearLog();
    p.f.port.ClosePort();
    EXPECT_EQ(p.j.Entries(), Lines({"CTS 0", "DSR 0", "RLSD 0", "BeforeClose", "AfterClose"}));
    EXPECT_EQ(p.f.devices.Log(), Lines({"PurgeComm 3", "SetCommMask 0x0", "PurgeComm 12", "Close"}));
    EXPECT_EQ(p.f.devices.Waiting(), 0u);
    EXPECT_FALSE(RunLoopUntil([&] { return p.f.devices.Takes() > 0; }, std::chrono::milliseconds(100)));
}

// A handler may close the port: the rest of the fired set is not raised on the closed port.
TEST(DispatchLoop, ClosingInsideAHandlerEndsTheSet)
{
    HandOverPort p(kLoop);
    p.f.port.SetOnRxChar([&](TObject*, int count) {
        p.j.Add("RxChar " + std::to_string(count));
        p.f.port.ClosePort();
    });
    p.f.devices.InjectBytes("ab", EV_TXEMPTY | EV_RING);
    ASSERT_TRUE(RunLoopUntil([&] { return !p.f.port.Connected(); }));
    EXPECT_EQ(p.j.Entries(), Lines({"RxChar 2", "CTS 0", "DSR 0", "RLSD 0", "BeforeClose", "AfterClose"}));
    p.f.port.OpenPort();  // and opens again as usual
    p.j.Clear();
    p.f.port.SetOnRxChar([&](TObject*, int count) { p.j.Add("RxChar " + std::to_string(count)); });
    p.f.devices.InjectBytes("c");
    ASSERT_TRUE(RunLoopUntil([&] { return !p.j.Entries().empty(); }));
    EXPECT_EQ(p.j.Entries(), Lines({"RxChar 1"}));
}

// A handler that runs a nested loop (a modal box) gets no second hand-over inside it, as when
// a thread waits for the synchronised call; the bytes that came meanwhile follow after it.
TEST(DispatchLoop, NoHandOverInsideAHandlersNestedLoop)
{
    HandOverPort p(kLoop);
    int depth = 0, deepest = 0;
    std::vector<int> counts;
    p.f.port.SetOnRxChar([&](TObject*, int count) {
        deepest = std::max(deepest, ++depth);
        counts.push_back(count);
        char buffer[16];
        p.f.port.ReadBytes(buffer, count);
        if (counts.size() == 1) {
            p.f.devices.InjectBytes("later");
            RunLoopUntil([] { return false; }, std::chrono::milliseconds(100));
        }
        --depth;
    });
    p.f.devices.InjectBytes("first");
    ASSERT_TRUE(RunLoopUntil([&] { return counts.size() == 2; }));
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(counts, std::vector<int>({5, 5}));
}

class HandlerException : public ::testing::TestWithParam<HandOver> {};

TEST_P(HandlerException, StopsEventsSilentlyUntilReopen)
{
    ErrorRecorder errors;
    HandOverPort p(GetParam());
    Journal& j = p.j;
    FakePort& f = p.f;
    f.port.SetOnRxChar([&](TObject*, int) {
        j.Add("RxChar");
        throw Exception("handler failed");
    });
    f.devices.InjectBytes("a");
    ASSERT_TRUE(RunLoopUntil([&] { return j.Entries().size() == 1; }));
    if (TComThread* thread = TComPortInternals::EventThread(f.port))
        thread->WaitFor();  // the body ended with the exception
    EXPECT_FALSE(f.port.WatchingEvents());
    ASSERT_TRUE(f.port.EventsEndedBy());
    try {
        std::rethrow_exception(f.port.EventsEndedBy());
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "handler failed");
    }
    // Nothing waits on the device or looks at it any more.
    const int waits = f.devices.Waits(), takes = f.devices.Takes();
    f.devices.InjectEvents(EV_RING);
    EXPECT_FALSE(RunLoopUntil([&] { return j.Entries().size() > 1; }, std::chrono::milliseconds(200)));
    EXPECT_EQ(f.devices.Waits(), waits);
    EXPECT_EQ(f.devices.Takes(), takes);
    EXPECT_LE(waits + takes, 1);
    EXPECT_TRUE(f.port.Connected());
    EXPECT_TRUE(errors.Shown().empty());

    f.port.SetOnRxChar([&](TObject*, int count) { j.Add("again " + std::to_string(count)); });
    f.port.ClosePort();
    f.port.OpenPort();
    EXPECT_TRUE(f.port.WatchingEvents());
    EXPECT_FALSE(f.port.EventsEndedBy());
    j.Clear();
    f.devices.InjectBytes("b");
    ASSERT_TRUE(RunLoopUntil([&] { return !j.Entries().empty(); }));
    EXPECT_EQ(j.Entries(), Lines({"again 1"}));
}

INSTANTIATE_TEST_SUITE_P(Sync, HandlerException, ::testing::Values(kLoop, kThreadSync), HandOverName);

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

// The record ReadBytes keeps to itself, used by hand: a read into it, and no record at all.
TEST(Reading, PreparedOperationAndEmptyReference)
{
    FakePort f;
    f.port.SetEvents({});
    f.port.OpenPort();
    f.devices.InjectBytes("xyz");
    PComOperation operation = nullptr;
    PrepareOperation(operation);
    ASSERT_NE(operation, nullptr);
    char b[8];
    EXPECT_EQ(f.port.StartRead(b, 8, operation), 3);
    EXPECT_EQ(operation->OperationKind(), TComOperation::okRead);
    EXPECT_EQ(f.port.AwaitOperation(operation), 3);
    EXPECT_EQ(std::string(b, 3), "xyz");
    ReleaseOperation(operation);
    EXPECT_EQ(operation, nullptr);

    const std::function<void()> calls[] = {[&] { f.port.StartRead(b, 8, operation); },
                                           [&] { f.port.AwaitOperation(operation); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "an empty reference was taken";
        } catch (const EComPort& e) {
            EXPECT_EQ(e.ErrorCode(), CError_InvalidAsync);
            EXPECT_STREQ(e.what(), "Invalid Async parameter") << "no platform code";
        }
    }
}

}  // namespace
