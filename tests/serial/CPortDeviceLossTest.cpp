// The device goes away while the port is open: OnDeviceLost, once, from the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "serial/ComDeviceLoss.h"
#include "serial/EComPort.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::thread::id kMainThread = std::this_thread::get_id();

const Lines kCloseEvents = {"CTS 0", "DSR 0", "RLSD 0", "BeforeClose", "AfterClose"};

Lines Concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the OnDeviceLost handler saw when it ran.
struct LossSeen {
    int raised = 0;
    bool offMain = false;
    bool insideHandler = false;  // inside another of the port's handlers
    bool eventsWatched = true;
};

// Records the loss and closes the port from the handler, as the window does.
void CloseOnLoss(HandOverPort& p, LossSeen& seen, const std::atomic<bool>& inHandler)
{
    p.f.port.SetOnDeviceLost([&](TObject* sender) {
        EXPECT_EQ(sender, &p.f.port);
        ++seen.raised;
        seen.offMain |= std::this_thread::get_id() != kMainThread;
        seen.insideHandler |= inHandler;
        seen.eventsWatched = p.f.port.WatchingEvents();
        p.j.Add("DeviceLost");
        p.f.port.ClosePort();
    });
}

// An OnRxChar handler whose read fails with EIO; with `nestedLoop` it then runs a nested loop
// (a modal box) until the loss is raised or 200 ms have passed.
void ReadFailsInOnRxChar(HandOverPort& p, std::atomic<bool>& inHandler, const LossSeen* nestedLoop = nullptr)
{
    p.f.port.SetOnRxChar([&p, &inHandler, nestedLoop](TObject*, int count) {
        inHandler = true;
        char buffer[8];
        try {
            p.f.port.ReadBytes(buffer, count);
        } catch (const EComPort& e) {
            EXPECT_EQ(e.ErrorCode(), CError_ReadFailed);
            EXPECT_EQ(e.WinErrorCode(), EIO);
            p.j.Add("ReadFailed");
        }
        if (nestedLoop)
            RunLoopUntil([nestedLoop] { return nestedLoop->raised > 0; }, 200ms);
        inHandler = false;
    });
    p.f.devices.Fail("ReadFile", 1, EIO);
}

class DeviceLoss : public ::testing::TestWithParam<HandOver> {};

TEST_P(DeviceLoss, HangUpRaisesItOnceFromTheLoopAndTheHandlerMayClose)
{
    HandOverPort p(GetParam());
    LossSeen seen;
    const std::atomic<bool> inHandler{false};
    CloseOnLoss(p, seen, inHandler);
    p.f.devices.InjectHangUp();
    ASSERT_TRUE(RunLoopUntil([&] { return seen.raised > 0; }));
    EXPECT_FALSE(seen.offMain);
    EXPECT_FALSE(seen.eventsWatched) << "events still watched when the loss was raised";
    EXPECT_FALSE(p.f.port.Connected());
    EXPECT_FALSE(p.f.devices.IsOpen());
    EXPECT_EQ(p.j.Entries(), Concat(Lines({"DeviceLost"}), kCloseEvents));
    EXPECT_FALSE(RunLoopUntil([&] { return seen.raised > 1; }, 200ms)) << "raised twice";

    // Opened again it works, and a second loss is raised again, once.
    p.j.Clear();
    p.f.port.SetOnRxChar([&](TObject*, int count) { p.j.Add("RxChar " + std::to_string(count)); });
    p.f.port.OpenPort();
    p.f.devices.InjectBytes("ok");
    ASSERT_TRUE(AwaitEntries(p.j, GetParam().sync, 6));
    EXPECT_EQ(p.j.Entries().back(), "RxChar 2");
    p.f.devices.InjectHangUp();
    ASSERT_TRUE(RunLoopUntil([&] { return seen.raised == 2; }));
    EXPECT_FALSE(p.f.port.Connected());
}

TEST_P(DeviceLoss, LeftOpenTheGonePortRaisesNothingMoreAndClosesLater)
{
    HandOverPort p(GetParam());
    int raised = 0;
    p.f.port.SetOnDeviceLost([&](TObject*) { ++raised; });
    p.f.devices.InjectHangUp();
    ASSERT_TRUE(RunLoopUntil([&] { return raised > 0; }));
    EXPECT_TRUE(p.f.port.Connected());
    EXPECT_FALSE(p.f.port.WatchingEvents());
    const double cpu = ProcessCpuSeconds();
    EXPECT_FALSE(RunLoopUntil([&] { return raised > 1; }, 300ms));
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.1) << "a gone device keeps the port busy";
    p.j.Clear();
    p.f.port.ClosePort();
    EXPECT_EQ(p.j.Entries(), kCloseEvents);
    EXPECT_EQ(raised, 1);
}

// A read that fails with EIO in OnRxChar: raised after that handler has returned.
TEST_P(DeviceLoss, ReadFailureInOnRxCharRaisesItAfterTheHandler)
{
    HandOverPort p(GetParam());
    LossSeen seen;
    std::atomic<bool> inHandler{false};
    CloseOnLoss(p, seen, inHandler);
    ReadFailsInOnRxChar(p, inHandler);
    p.f.devices.InjectBytes("abc", EV_RING);
    ASSERT_TRUE(RunLoopUntil([&] { return seen.raised > 0; }));
    EXPECT_FALSE(seen.insideHandler);
    EXPECT_FALSE(seen.offMain);
    EXPECT_FALSE(seen.eventsWatched);
    // The ring of the same set is not raised: the events ended with the loss.
    EXPECT_EQ(p.j.Entries(), Concat(Lines({"ReadFailed", "DeviceLost"}), kCloseEvents));
    EXPECT_FALSE(p.f.port.Connected());
}

INSTANTIATE_TEST_SUITE_P(Sync, DeviceLoss, ::testing::Values(kLoop, kThreadSync, kWindowSync, kNone), HandOverName);

// A handler that runs a nested loop (a modal box) after a failed read still sees no loss
// raised inside it.
TEST(DeviceLossLoop, NotRaisedInsideAHandlersNestedLoop)
{
    HandOverPort p(kLoop);
    LossSeen seen;
    std::atomic<bool> inHandler{false};
    CloseOnLoss(p, seen, inHandler);
    ReadFailsInOnRxChar(p, inHandler, &seen);
    p.f.devices.InjectBytes("x");
    ASSERT_TRUE(RunLoopUntil([&] { return seen.raised > 0; }));
    EXPECT_FALSE(seen.insideHandler);
    EXPECT_FALSE(p.f.port.Connected());
}

TEST(DeviceLossLoop, ClosedBeforeItWasRaisedItIsDropped)
{
    HandOverPort p(kLoop);
    int raised = 0;
    p.f.port.SetOnDeviceLost([&](TObject*) { ++raised; });
    // The failing read notices the loss inside the hand-over; it is raised only from the
    // loop afterwards, and the port is closed before that.
    p.f.port.SetOnRxChar([&](TObject*, int count) {
        char buffer[8];
        try {
            p.f.port.ReadBytes(buffer, count);
        } catch (const std::exception&) {
        }
        p.f.port.ClosePort();
    });
    p.f.devices.Fail("ReadFile", 1, EIO);
    p.f.devices.InjectBytes("x");
    ASSERT_TRUE(RunLoopUntil([&] { return !p.f.port.Connected(); }));
    EXPECT_FALSE(RunLoopUntil([&] { return raised > 0; }, 200ms));
    p.f.port.SetOnRxChar(nullptr);
    p.f.port.OpenPort();
    EXPECT_TRUE(p.f.port.WatchingEvents());
    EXPECT_FALSE(RunLoopUntil([&] { return raised > 0; }, 100ms));
}

TEST(DeviceLossLoop, AnExceptionFromTheHandlerIsShown)
{
    ErrorRecorder errors;
    HandOverPort p(kLoop);
    p.f.port.SetOnDeviceLost([](TObject*) { throw Exception("recovery failed"); });
    p.f.devices.InjectHangUp();
    ASSERT_TRUE(RunLoopUntil([&] { return !errors.Shown().empty(); }));
    EXPECT_EQ(errors.LastText(), "recovery failed");
    p.f.port.ClosePort();
    EXPECT_FALSE(p.f.port.Connected());
}

// A real pseudo-terminal whose master closes, under each method that waits on a tty.
class PtyDeviceLoss : public ::testing::TestWithParam<HandOver> {};

TEST_P(PtyDeviceLoss, ClosingTheMasterRaisesItOnceAndTheHandlerCloses)
{
    PtyPair pty;
    TComPort port(nullptr);
    port.SetPort(pty.SlavePath());
    port.SetSyncMethod(GetParam().sync);
    std::string got;
    int lost = 0, others = 0;
    bool offMain = false;
    const bool readsOnMain = GetParam().sync != smNone;
    if (readsOnMain)
        port.SetOnRxChar([&](TObject*, int count) {
            char buffer[64];
            got.append(buffer, static_cast<std::size_t>(port.ReadBytes(buffer, std::min(count, 64))));
        });
    port.SetOnError([&](TObject*, TComErrors) { ++others; });
    port.SetOnBreak([&](TObject*) { ++others; });
    port.SetOnDeviceLost([&](TObject*) {
        ++lost;
        offMain |= std::this_thread::get_id() != kMainThread;
        port.ClosePort();
    });
    port.OpenPort();
    if (readsOnMain) {
        pty.Write("before");
        ASSERT_TRUE(RunLoopUntil([&] { return got.size() >= 6; }));
        EXPECT_EQ(got, "before");
    }
    pty.CloseMaster();
    ASSERT_TRUE(RunLoopUntil([&] { return lost > 0; }));
    EXPECT_FALSE(offMain);
    EXPECT_FALSE(port.Connected());
    const double cpu = ProcessCpuSeconds();
    EXPECT_FALSE(RunLoopUntil([&] { return lost > 1; }, 300ms));
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.1);
    EXPECT_EQ(others, 0);
}

INSTANTIATE_TEST_SUITE_P(Sync, PtyDeviceLoss, ::testing::Values(kLoop, kWindowSync, kNone), HandOverName);

}  // namespace

// The notice reaches the loop as a queued call: the loop watches no descriptor for it, so
// every wait of the chunk path has one less to look at. From another thread, and once only.
TEST(DeviceLossLoop, ANoticeIsAQueuedCallAndHoldsNoDescriptor)
{
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = descriptors();
    int raised = 0;
    TComDeviceLoss loss([&] { ++raised; });
    EXPECT_EQ(descriptors(), before);
    loss.Arm();
    std::thread([&] {
        loss.Notice();
        loss.Notice();
    }).join();
    EXPECT_TRUE(loss.Noticed());
    EXPECT_EQ(raised, 0) << "raised from the loop, not by the notice";
    ASSERT_TRUE(RunLoopUntil([&] { return raised > 0; }));
    EXPECT_FALSE(RunLoopUntil([&] { return raised > 1; }, 100ms));
}
