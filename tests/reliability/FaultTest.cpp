// Faults while the bridge runs, through the real window: the device goes away.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

#include "serial/CPort.h"
#include "tests/reliability/BridgeNet.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

namespace {
constexpr auto kIdle = std::chrono::milliseconds(1000);
// A loop that spins burns the whole second; waiting costs next to nothing.
constexpr double kIdleCpuLimit = 0.25;

// A port name of our own that can be pointed at whichever pty is the device now.
class StablePortName {
public:
    StablePortName() : path_(dir_.filePath(QStringLiteral("ttyBRX0")).toStdString()) {}
    const std::string& Path() const { return path_; }
    // Replaces the link in one rename, as udev does when a device comes back.
    void PointAt(const std::string& target)
    {
        const std::string fresh = path_ + ".new";
        ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
    }

private:
    QTemporaryDir dir_;
    std::string path_;
};
}  // namespace

using DeviceLoss = BridgeNet;

TEST_F(DeviceLoss, WindowStaysIdleAndResponsiveAndANewDeviceUnderTheSameNameWorksAfterARestart)
{
    StablePortName name;
    auto first = std::make_unique<PtyPair>();
    name.PointAt(first->SlavePath());
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = PeerReceiver();
    ASSERT_TRUE(receiver);
    SwitchOn(f, name.Path());
    ASSERT_TRUE(f.TestParts().cp->Connected()) << h.Errors().LastText();
    first->Write("before");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "before");

    first->CloseMaster();
    EXPECT_TRUE(LoopResponds(std::chrono::milliseconds(500)));
    const double cpu = CpuSecondsWhileIdle(kIdle);
    EXPECT_LT(cpu, kIdleCpuLimit) << "CPU seconds used in " << kIdle.count() << " ms with the device gone";
    EXPECT_TRUE(LoopResponds(std::chrono::milliseconds(500)));
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();

    // Off works; on again meets the dead device, every time, until one is back.
    Click(f);
    EXPECT_FALSE(f.TestParts().cp->Connected());
    EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Aktivieren");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::size_t shown = h.Errors().Shown().size();
        Click(f);
        ASSERT_EQ(h.Errors().Shown().size(), shown + 1);
        EXPECT_EQ(h.Errors().LastText().rfind("Unable to open com port (win error code: ", 0), 0u) << h.Errors().LastText();
        EXPECT_EQ(h.Errors().Shown().back().caption, "Brixel");
        EXPECT_FALSE(f.TestParts().cp->Connected());
        EXPECT_TRUE(f.TestParts().aktiv_chk->isChecked());
        EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Aktivieren");
        EXPECT_FALSE(f.TestParts().udp->Active());
        Click(f);
        EXPECT_TRUE(LoopResponds(std::chrono::milliseconds(500)));
    }

    const std::size_t shown = h.Errors().Shown().size();
    PtyPair second;
    name.PointAt(second.SlavePath());
    first.reset();
    Click(f);
    ASSERT_TRUE(f.TestParts().cp->Connected()) << h.Errors().LastText();
    EXPECT_EQ(h.Errors().Shown().size(), shown);
    EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Deaktivieren");
    EXPECT_TRUE(f.TestParts().udp->Active());
    second.Write("after");
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "after");
}
