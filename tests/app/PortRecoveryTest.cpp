// The window's port recovery on its own: a real port on a link to a pseudo-terminal, the
// link re-pointed as udev does when a device comes back.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/PortRecovery.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {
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

    ErrorRecorder errors_;
    QTemporaryDir dir_;
    std::string link_;
    std::unique_ptr<PtyPair> first_;
    TComPort port_{nullptr};
    PortRecovery recovery_{port_};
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

TEST_F(Recovery, ADeviceStillPresentIsTriedOnceAtOnceButNeverTwiceWithoutAChangeAtThePath)
{
    // A hang-up that leaves the node in place (or a node already back when the watch is set).
    recovery_.DeviceLost();
    EXPECT_TRUE(port_.Connected()) << errors_.LastText();
    EXPECT_FALSE(recovery_.Waiting());
    EXPECT_EQ(opens_, 2);

    // Lost again at once: a device that hangs up on every open must not make a loop.
    recovery_.DeviceLost();
    EXPECT_FALSE(port_.Connected());
    EXPECT_TRUE(recovery_.Waiting());
    EXPECT_FALSE(AwaitOpens(3, kNoReopen));

    PointAt(first_->SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return port_.Connected(); }, 5s));
    EXPECT_TRUE(errors_.Shown().empty()) << errors_.LastText();
    // Reopened after a change: the next loss may try at once again.
    recovery_.DeviceLost();
    EXPECT_TRUE(port_.Connected());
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
