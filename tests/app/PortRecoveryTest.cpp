// The window's port recovery on its own: a real port on a link to a pseudo-terminal, the
// link re-pointed as udev does when a device comes back.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "app/bridge/PortRecovery.h"
#include "framework/Application.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {
// What the recovery tells goes to the application's box, which the tests record.
void ShowError(const std::exception_ptr& error) { Application().ShowException(error); }

// Long enough for a change at the path to be served; used only where none must come.
constexpr auto kNoReopen = 300ms;

class Recovery : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        link_ = dir_.filePath(QStringLiteral("ttyBRX0")).toStdString();
        first_ = std::make_unique<PtyPair>();
        PointAt(first_->SlavePath());
        port_.SetPort(link_);
        port_.SetOnBeforeOpen([this](TObject*) { ++opens_; });
        port_.SetOnAfterOpen([this](TObject*) { recovery_.PortOpened(); });
        port_.OpenPort();
        ASSERT_TRUE(port_.Connected());
    }

    // Replaces the link in one rename.
    void PointAt(const std::string& target)
    {
        const std::string fresh = link_ + ".new";
        ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), link_.c_str()), 0);
    }

    // The device goes as an unplugged adapter does, and the port reports it.
    void Unplug()
    {
        first_->CloseMaster();
        recovery_.DeviceLost();
    }

    bool AwaitOpens(int n, std::chrono::milliseconds limit = 5s)
    {
        return RunLoopUntil([&] { return opens_ >= n; }, limit);
    }

    // The open terminal goes, its link first written again to it when `rewritten`, and its
    // number (kept in `number`) is given to a stranger, which is returned. Other processes may
    // take the number first: tried a few times, each with a fresh device behind the link;
    // empty when they took it every time.
    std::unique_ptr<PtyPair> LoseToAStranger(bool rewritten, std::string& number)
    {
        std::unique_ptr<PtyPair> stranger;
        for (int attempt = 0; attempt < 10 && !stranger; ++attempt) {
            if (attempt > 0) {
                recovery_.Stop();
                first_ = std::make_unique<PtyPair>();
                PointAt(first_->SlavePath());
                port_.OpenPort();
                EXPECT_TRUE(port_.Connected());
            }
            number = first_->SlavePath();
            if (rewritten)
                PointAt(number);
            first_->CloseMaster();
            recovery_.DeviceLost();
            first_.reset();
            stranger = PtyPair::Numbered(number);
        }
        return stranger;
    }

    // The stranger at `number` is never opened; the link written to it again is opened.
    void ExpectNoOpenUntilTheLinkIsWrittenAgain(const std::string& number)
    {
        const int before = opens_;
        EXPECT_FALSE(AwaitOpens(before + 1, kNoReopen)) << "opened another session's " << number;
        EXPECT_FALSE(port_.Connected());
        EXPECT_TRUE(recovery_.Waiting());
        PointAt(number);
        ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
        EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
        port_.ClosePort();
    }

    ErrorRecorder errors_;
    QTemporaryDir dir_;
    std::string link_;
    std::unique_ptr<PtyPair> first_;
    TComPort port_{nullptr};
    PortRecovery recovery_{port_, ShowError};
    int opens_ = 0;
};
}  // namespace

TEST_F(Recovery, ALostDeviceIsReleasedAndThePortReopensWhenADeviceIsBackAtThePath)
{
    Unplug();
    EXPECT_FALSE(port_.Connected());
    EXPECT_TRUE(recovery_.Waiting());
    EXPECT_FALSE(AwaitOpens(2, kNoReopen)) << "nothing is there to open";

    PtyPair second;
    PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_FALSE(recovery_.Waiting());
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
    second.Write("x");
    char byte = 0;
    EXPECT_EQ(port_.ReadBytes(&byte, 1), 1);

    // Again from the reopened port: each loss starts its own wait.
    second.CloseMaster();
    recovery_.DeviceLost();
    EXPECT_TRUE(recovery_.Waiting());
    PtyPair third;
    PointAt(third.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
}

TEST_F(Recovery, ADeviceBackButHeldElsewhereShowsItsOpenErrorOnceAndWaitingGoesOn)
{
    Unplug();
    PtyPair second;
    TComPort holder(nullptr);
    holder.SetPort(second.SlavePath());
    holder.OpenPort();
    ASSERT_TRUE(holder.Connected());

    PointAt(second.SlavePath());
    ASSERT_TRUE(AwaitOpens(2));
    ASSERT_EQ(errors_.Shown().size(), 1u);
    EXPECT_EQ(errors_.LastText().rfind("Unable to open com port (win error code: ", 0), 0u) << errors_.LastText();
    EXPECT_FALSE(port_.Connected());
    EXPECT_TRUE(recovery_.Waiting());

    // The same device announced again: tried again, not shown again.
    PointAt(second.SlavePath());
    ASSERT_TRUE(AwaitOpens(3));
    EXPECT_EQ(errors_.Shown().size(), 1u);

    holder.ClosePort();
    PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_EQ(errors_.Shown().size(), 1u);
}

TEST_F(Recovery, StoppingEndsTheWait)
{
    Unplug();
    recovery_.Stop();
    EXPECT_FALSE(recovery_.Waiting());
    PtyPair second;
    PointAt(second.SlavePath());
    EXPECT_FALSE(AwaitOpens(2, kNoReopen));
    EXPECT_FALSE(port_.Connected());
}

TEST_F(Recovery, TheLostDeviceStillPresentIsTriedOnceAtOnceButNeverTwiceWithoutAChangeAtThePath)
{
    // A device that is no pseudo-terminal, at a real node: what opens is the fake.
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(port_, &devices);
    port_.ClosePort();
    PointAt("/dev/null");
    port_.OpenPort();
    ASSERT_TRUE(port_.Connected());
    const int before = opens_;

    // A hang-up that leaves the node in place.
    recovery_.DeviceLost();
    EXPECT_TRUE(port_.Connected()) << errors_.LastText();
    EXPECT_FALSE(recovery_.Waiting());
    EXPECT_EQ(opens_, before + 1);

    // Lost again at once: a device that hangs up on every open must not make a loop.
    recovery_.DeviceLost();
    EXPECT_FALSE(port_.Connected());
    EXPECT_TRUE(recovery_.Waiting());
    EXPECT_FALSE(AwaitOpens(before + 2, kNoReopen));

    PointAt("/dev/null");
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
    // Reopened after a change: the next loss may try at once again.
    recovery_.DeviceLost();
    EXPECT_TRUE(port_.Connected());
    port_.ClosePort();
}

TEST_F(Recovery, APseudoTerminalIsReopenedOnlyThroughALinkWrittenAnewNeverForItsNumberComingBack)
{
    // The number of the lost terminal is given to the next session that asks: behind the
    // unchanged link, that is someone else's terminal.
    std::string number;
    const std::unique_ptr<PtyPair> stranger = LoseToAStranger(false, number);
    if (!stranger)
        GTEST_SKIP() << "other processes took the freed pseudo-terminal number first, every time";
    // The link written anew, even to the same number, is the user re-pointing it.
    ExpectNoOpenUntilTheLinkIsWrittenAgain(number);
}

TEST(RecoveryOfAPtyPath, ANumberThatComesBackAtThePathItselfIsNeverOpened)
{
    ErrorRecorder errors;
    // Other processes may take the freed number first: tried a few times.
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto lost = std::make_unique<PtyPair>();
        const std::string number = lost->SlavePath();
        TComPort port(nullptr);
        PortRecovery recovery(port, ShowError);
        int opens = 0;
        port.SetOnBeforeOpen([&](TObject*) { ++opens; });
        port.SetOnAfterOpen([&](TObject*) { recovery.PortOpened(); });
        port.SetPort(number);
        port.OpenPort();
        ASSERT_TRUE(port.Connected());

        lost->CloseMaster();
        recovery.DeviceLost();
        lost.reset();
        std::vector<std::unique_ptr<PtyPair>> others;
        std::unique_ptr<PtyPair> stranger;
        for (int i = 0; i < 64 && !stranger; ++i) {
            auto pty = std::make_unique<PtyPair>();
            (pty->SlavePath() == number ? stranger : others.emplace_back()) = std::move(pty);
        }
        if (!stranger)
            continue;
        EXPECT_FALSE(RunLoopUntil([&] { return opens >= 2; }, kNoReopen)) << "opened another session's " << number;
        EXPECT_TRUE(recovery.Waiting());
        recovery.Stop();
        return;
    }
    GTEST_SKIP() << "other processes took the freed pseudo-terminal number first, every time";
}

TEST_F(Recovery, AReplugIsSeenWhateverOrderTheLinkChangeTheHangUpAndTheWatchComeIn)
{
    enum class Order { LinkFirst, LinkWhileHandled, LinkAfter };
    const struct {
        Order order;
        const char* name;
    } orders[] = {{Order::LinkFirst, "link re-pointed before the hang-up"},
                  {Order::LinkWhileHandled, "link re-pointed while the hang-up is handled"},
                  {Order::LinkAfter, "link re-pointed after the hang-up"}};
    constexpr int kCycles = 100;
    std::unique_ptr<PtyPair> current = std::move(first_);
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        std::vector<double> micros;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            SCOPED_TRACE(cycle);
            auto next = std::make_unique<PtyPair>();
            std::chrono::steady_clock::time_point changed;
            auto repoint = [&] {
                PointAt(next->SlavePath());
                changed = std::chrono::steady_clock::now();
            };
            if (o.order == Order::LinkFirst)
                repoint();
            if (o.order == Order::LinkWhileHandled)
                port_.SetOnAfterClose([&](TObject*) { repoint(); });
            current->CloseMaster();
            recovery_.DeviceLost();
            port_.SetOnAfterClose(nullptr);
            if (o.order == Order::LinkAfter)
                repoint();
            ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s)) << "still waiting with a device there";
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - changed).count());
            current = std::move(next);
        }
        std::sort(micros.begin(), micros.end());
        std::cout << o.name << ": reopened in " << micros[micros.size() / 2] << " us (median), "
                  << micros.back() << " us (longest) over " << kCycles << " cycles\n";
    }
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
    port_.ClosePort();
}

TEST_F(Recovery, APortChosenWhileWaitingIsOpenedAtOnceAndOtherwiseTheWaitMovesToIt)
{
    Unplug();
    PtyPair other;
    port_.SetPort(other.SlavePath());
    recovery_.PortChosen();
    EXPECT_TRUE(port_.Connected());
    EXPECT_FALSE(recovery_.Waiting());
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();

    // Nothing at the chosen path: its open error is shown, and its device is awaited.
    other.CloseMaster();
    recovery_.DeviceLost();
    const std::string missing = dir_.filePath(QStringLiteral("ttyBRX9")).toStdString();
    port_.SetPort(missing);
    recovery_.PortChosen();
    EXPECT_FALSE(port_.Connected());
    EXPECT_TRUE(recovery_.Waiting());
    ASSERT_EQ(errors_.Shown().size(), 1u);
    EXPECT_EQ(errors_.LastText(), "Unable to open com port (win error code: " + std::to_string(ENOENT) + ")");

    PtyPair third;
    ASSERT_EQ(::symlink(third.SlavePath().c_str(), missing.c_str()), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_EQ(errors_.Shown().size(), 1u);
    port_.ClosePort();
}

TEST_F(Recovery, ARefusalForPermissionsIsShownOnlyOnceTheNodeHasBeenGivenItsGroup)
{
    Unplug();
    // The refusals come from the fake; the node, its owner and its changes are real.
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(port_, &devices);
    devices.Fail("Open", 1, EACCES);
    devices.Fail("Open", 2, EACCES);
    PtyPair second;
    if (::chown(second.SlavePath().c_str(), 0, 0) != 0)
        GTEST_SKIP() << "cannot give the pseudo-terminal to root:root here";

    // Made by devtmpfs, root's alone: udev has not set its group yet.
    PointAt(second.SlavePath());
    ASSERT_TRUE(AwaitOpens(2));
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();

    // Group and mode set, and still refused: now it is the user's to know.
    ASSERT_EQ(::chown(second.SlavePath().c_str(), 0, 20), 0);
    ASSERT_EQ(::chmod(second.SlavePath().c_str(), 0660), 0);
    ASSERT_TRUE(AwaitOpens(3));
    ASSERT_EQ(errors_.Shown().size(), 1u);
    EXPECT_EQ(errors_.LastText(), "Unable to open com port (win error code: " + std::to_string(EACCES) + ")");
    EXPECT_TRUE(recovery_.Waiting());

    PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_EQ(errors_.Shown().size(), 1u);
    port_.ClosePort();
}

TEST_F(Recovery, AnOpenThatFindsTheDeviceGoneAgainIsNotShownAndTheWaitGoesOn)
{
    // A replug faster than the look: the node gone between the look and the open (ENOENT),
    // or the terminal hung up during its open (EIO). The refusals come from the fake.
    Unplug();
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(port_, &devices);
    const int gone[] = {ENOENT, EIO};
    for (std::size_t i = 0; i < std::size(gone); ++i)
        devices.Fail("Open", int(i) + 1, gone[i]);
    PtyPair second;
    for (std::size_t i = 0; i < std::size(gone); ++i) {
        SCOPED_TRACE(gone[i]);
        PointAt(second.SlavePath());
        ASSERT_TRUE(AwaitOpens(int(i) + 2));
        EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
        EXPECT_FALSE(port_.Connected());
        EXPECT_TRUE(recovery_.Waiting());
    }
    PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
    port_.ClosePort();
}

TEST_F(Recovery, ALinkWrittenAgainWhileItsTerminalWasThereDoesNotOpenTheNextSessionAtThatNumber)
{
    // The link re-written to the very terminal that is open (a flaky contact, udev's change
    // event), then the terminal goes and another session gets its number: not ours.
    std::string number;
    const std::unique_ptr<PtyPair> stranger = LoseToAStranger(true, number);
    if (!stranger)
        GTEST_SKIP() << "other processes took the freed pseudo-terminal number first, every time";
    // Written after the loss, the link is the user's re-pointing.
    ExpectNoOpenUntilTheLinkIsWrittenAgain(number);
}
