// The device unplugged and plugged back while the bridge runs, through the real window: the
// port's path is a link of our own, pointed at whichever pseudo-terminal is the device now.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "tests/selectors/TypedPath.h"
#include "tests/reliability/BridgeNet.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Waiting sleeps in the loop's poll: a loop that spins would burn the whole second.
constexpr auto kWait = 1000ms;
constexpr double kWaitCpuLimit = 0.05;
// A device back at its path is opened as soon as its folder reports it.
constexpr auto kResumeLimit = 3s;

// The port's path: tmp/ttyBRX0, optionally tmp/by-id/usb-X -> ../current -> the pty, the
// shape of /dev/serial/by-id.
class DeviceLink {
public:
    explicit DeviceLink(bool chain) : chain_(chain)
    {
        if (chain_)
            ::mkdir(dir_.filePath(QStringLiteral("by-id")).toStdString().c_str(), 0700);
    }
    std::string Path() const { return File(chain_ ? "by-id/usb-X" : "ttyBRX0"); }
    // Replaces the link in one rename, as udev does when a device comes back.
    void PointAt(const std::string& target)
    {
        if (chain_) {
            Replace(File("current"), target);
            Replace(Path(), "../current");
        } else {
            Replace(Path(), target);
        }
    }
    void Remove() { ::unlink(Path().c_str()); }

private:
    std::string File(const char* name) const { return dir_.filePath(QString::fromLatin1(name)).toStdString(); }
    static void Replace(const std::string& link, const std::string& target)
    {
        const std::string fresh = link + ".new";
        ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
    }

    QTemporaryDir dir_;
    bool chain_;
};

std::string EveryByte(int rounds)
{
    std::string bytes;
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < 256; ++b)
            bytes += char(b ^ r);
    return bytes;
}

// Datagrams until `size` bytes have come, joined.
std::string ReceiveBytes(UdpReceiver& receiver, std::size_t size)
{
    std::string all, one;
    while (all.size() < size && AwaitDatagram(receiver, one))
        all += one;
    return all;
}

bool PortClosed(TForm1& f)
{
    const TForm1Parts p = TestParts(f);
    return !p.cp->Connected() && p.aktiv_chk->text() == "Aktivieren";
}

bool PortOpen(TForm1& f)
{
    const TForm1Parts p = TestParts(f);
    return p.cp->Connected() && p.aktiv_chk->text() == "Deaktivieren";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

// The bridge switched on at a link to a pty, then that device unplugged.
struct Unplugged {
    DeviceLink link{false};
    std::unique_ptr<PtyPair> first = std::make_unique<PtyPair>();
    FormHarness h;
    TForm1* form = nullptr;
    std::unique_ptr<UdpReceiver> receiver;
};

class DeviceLoss : public BridgeNet {
protected:
    // Null, with the failure recorded, when a step does not come.
    std::unique_ptr<Unplugged> SwitchedOnThenUnplugged()
    {
        auto u = std::make_unique<Unplugged>();
        u->link.PointAt(u->first->SlavePath());
        u->form = &u->h.Open();
        u->receiver = PeerReceiver();
        if (!u->receiver)
            return nullptr;
        SwitchOn(*u->form, u->link.Path());
        if (!PortOpen(*u->form)) {
            ADD_FAILURE() << "the bridge did not open: " << u->h.Errors().LastText();
            return nullptr;
        }
        u->first->CloseMaster();
        if (!RunLoopUntil([&] { return PortClosed(*u->form); }, 5s)) {
            ADD_FAILURE() << "the unplugged port was not closed";
            return nullptr;
        }
        return u;
    }

    // What a test of one unplugged bridge works with, bound by reference.
    struct UnpluggedParts {
        DeviceLink& link;
        FormHarness& h;
        TForm1& f;
        TForm1Parts p;
        UdpReceiver& receiver;
    };
    // One unplugged bridge for the whole test, kept by the fixture; null, with the failure
    // recorded, when a step does not come.
    const UnpluggedParts* Unplug()
    {
        unplugged_ = SwitchedOnThenUnplugged();
        if (!unplugged_)
            return nullptr;
        Unplugged& u = *unplugged_;
        parts_.emplace(UnpluggedParts{u.link, u.h, *u.form, TestParts(*u.form), *u.receiver});
        return &*parts_;
    }

private:
    std::unique_ptr<Unplugged> unplugged_;
    std::optional<UnpluggedParts> parts_;
};

TEST_F(DeviceLoss, UnplugAndReplugAtTheSamePathResumesForwardingByteExactWithoutAClick)
{
    struct Case {
        const char* what;
        bool chain;       // the path is a chain of two links
        bool removeLink;  // the unplug removes the link, the replug makes it anew
    };
    for (const Case c : {Case{"link left dangling, then re-pointed", false, false},
                         Case{"link removed, then made anew", false, true},
                         Case{"inner link of a by-id chain re-pointed", true, false}}) {
        SCOPED_TRACE(c.what);
        DeviceLink link(c.chain);
        auto first = std::make_unique<PtyPair>();
        link.PointAt(first->SlavePath());
        FormHarness h;
        TForm1& f = h.Open();
        const TForm1Parts p = TestParts(f);
        auto receiver = PeerReceiver();
        ASSERT_TRUE(receiver);
        SwitchOn(f, link.Path());
        ASSERT_TRUE(PortOpen(f)) << h.Errors().LastText();
        first->Write("before");
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*receiver, got));
        EXPECT_EQ(got, "before");

        // Unplugged: the port closes by itself, the box stays ticked, nothing is shown.
        first->CloseMaster();
        if (c.removeLink)
            link.Remove();
        ASSERT_TRUE(RunLoopUntil([&] { return PortClosed(f); }, 5s)) << "the window still claims a device";
        EXPECT_TRUE(p.aktiv_chk->isChecked());
        EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();

        // Waiting costs nothing: a bounded wait for an open that must not come. The new
        // caption is painted first (Qt may start a pool thread for that, dear under TSan).
        EXPECT_TRUE(LoopResponds(500ms));
        QThreadPool::globalInstance()->waitForDone();
        const double cpuBefore = ProcessCpuSeconds();
        EXPECT_FALSE(RunLoopUntil([&] { return p.cp->Connected(); }, kWait));
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        EXPECT_LT(cpu, kWaitCpuLimit);
        EXPECT_TRUE(LoopResponds(500ms));

        // Plugged back at the same path: open again without a click.
        PtyPair second;
        const Clock::time_point replug = Clock::now();
        link.PointAt(second.SlavePath());
        ASSERT_TRUE(RunLoopUntil([&] { return PortOpen(f); }, kResumeLimit)) << h.Errors().LastText();
        const double resumeMs = Ms(Clock::now() - replug);
        first.reset();
        EXPECT_TRUE(p.aktiv_chk->isChecked());
        EXPECT_TRUE(p.udp->Active());
        EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
        const std::string sent = EveryByte(16);
        second.Write(sent);
        EXPECT_EQ(ReceiveBytes(*receiver, sent.size()), sent);
        std::printf("%s: CPU %.4f s in %lld ms of waiting, reopened %.2f ms after the replug\n", c.what, cpu,
                    static_cast<long long>(kWait.count()), resumeMs);
    }
}

TEST_F(DeviceLoss, ADeviceBackButHeldByAnotherProgramShowsTheOpenErrorOnceAndWaitingGoesOn)
{
    const UnpluggedParts* u = Unplug();
    ASSERT_TRUE(u);
    auto& [link, h, f, p, receiver] = *u;

    PtyPair second;
    TComPort holder(nullptr);
    holder.SetPort(second.SlavePath());
    holder.OpenPort();
    ASSERT_TRUE(holder.Connected());
    link.PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return !h.Errors().Shown().empty(); }, 5s));
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    EXPECT_EQ(h.Errors().LastText().rfind("Unable to open com port (win error code: ", 0), 0u) << h.Errors().LastText();
    EXPECT_TRUE(PortClosed(f));
    EXPECT_TRUE(p.aktiv_chk->isChecked());

    // Announced again while still held: no second box.
    link.PointAt(second.SlavePath());
    EXPECT_FALSE(RunLoopUntil([&] { return h.Errors().Shown().size() > 1 || p.cp->Connected(); }, 500ms));

    // Let go and announced once more: the bridge is back, nothing more shown.
    holder.ClosePort();
    link.PointAt(second.SlavePath());
    ASSERT_TRUE(RunLoopUntil([&] { return PortOpen(f); }, kResumeLimit));
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
    second.Write("after");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(receiver, got));
    EXPECT_EQ(got, "after");
}

TEST_F(DeviceLoss, UntickingEndsTheWaitingAndTickingAgainOpensAsAnyClickDoes)
{
    const UnpluggedParts* u = Unplug();
    ASSERT_TRUE(u);
    auto& [link, h, f, p, receiver] = *u;

    Click(f);
    EXPECT_FALSE(p.aktiv_chk->isChecked());
    EXPECT_FALSE(p.udp->Active());
    // Ticked with nothing there: the open error, and no waiting, as for any failed click.
    Click(f);
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().LastText().rfind("Unable to open com port (win error code: ", 0), 0u) << h.Errors().LastText();
    EXPECT_TRUE(PortClosed(f));
    Click(f);
    PtyPair second;
    link.PointAt(second.SlavePath());
    EXPECT_FALSE(RunLoopUntil([&] { return p.cp->Connected(); }, 500ms)) << "reopened while off";
    EXPECT_EQ(h.Errors().Shown().size(), 1u) << h.Errors().LastText();

    Click(f);
    ASSERT_TRUE(PortOpen(f)) << h.Errors().LastText();
    EXPECT_TRUE(p.udp->Active());
    second.Write("on again");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(receiver, got));
    EXPECT_EQ(got, "on again");
}

TEST_F(DeviceLoss, AHundredUnplugsAndReplugsLeaveDescriptorsThreadsAndMemoryWhereTheyWere)
{
    constexpr int kCycles = 100;
    constexpr int kWarmUp = 10;
    const Clock::time_point deadline = Clock::now() + 60s;

    DeviceLink link(false);
    auto device = std::make_unique<PtyPair>();
    link.PointAt(device->SlavePath());
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = PeerReceiver();
    ASSERT_TRUE(receiver);
    SwitchOn(f, link.Path());
    ASSERT_TRUE(PortOpen(f)) << h.Errors().LastText();

    std::vector<double> resumeMs;
    const auto cycle = [&](int i) {
        device->CloseMaster();
        if (!RunLoopUntil([&] { return PortClosed(f); }, 5s))
            return ::testing::AssertionFailure() << "cycle " << i << ": the loss was not seen";
        // The old pair lives until the link has moved, so its number cannot come back meanwhile.
        auto next = std::make_unique<PtyPair>();
        const Clock::time_point replug = Clock::now();
        link.PointAt(next->SlavePath());
        if (!RunLoopUntil([&] { return PortOpen(f); }, kResumeLimit))
            return ::testing::AssertionFailure() << "cycle " << i << ": not reopened: " << h.Errors().LastText();
        resumeMs.push_back(Ms(Clock::now() - replug));
        device = std::move(next);
        const std::string chunk = "cycle " + std::to_string(i);
        device->Write(chunk);
        std::string got;
        if (!AwaitDatagram(*receiver, got) || got != chunk)
            return ::testing::AssertionFailure() << "cycle " << i << " forwarded \"" << got << '"';
        if (Clock::now() > deadline)
            return ::testing::AssertionFailure() << "cycle " << i << ": out of time";
        return ::testing::AssertionSuccess();
    };
    for (int i = 1; i <= kWarmUp; ++i)
        ASSERT_TRUE(cycle(i));
    resumeMs.clear();
    const ProcessLevels before = ProcessLevels::Now();
    for (int i = 1; i <= kCycles; ++i)
        ASSERT_TRUE(cycle(i));
    const ProcessLevels after = ProcessLevels::Now();

    std::sort(resumeMs.begin(), resumeMs.end());
    std::printf("%d unplug/replug cycles: fds %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB, heap in use "
                "%zu -> %zu bytes; reopened after the replug in median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                kCycles, before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB,
                before.heapBytes, after.heapBytes, resumeMs[resumeMs.size() / 2], resumeMs[resumeMs.size() * 9 / 10],
                resumeMs.back());
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    ExpectLevelsKept(before, after);
}

TEST_F(DeviceLoss, APortTypedOrPickedWhileWaitingIsOpenedAtOnce)
{
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "typed" : "picked");
        auto u = SwitchedOnThenUnplugged();
        ASSERT_TRUE(u);
        TForm1& f = *u->form;
        PtyPair other;
        TComComboBox& box = *TestParts(f).port_box;
        if (typed) {
            TypeOver(box, QString::fromStdString(other.SlavePath()));
            End(box, *TestParts(f).Baud_box, EndTyping::Return);
        } else {
            box.addItem(QString::fromStdString(other.SlavePath()));
            box.setCurrentIndex(box.count() - 1);
            emit box.activated(box.count() - 1);
        }
        ASSERT_TRUE(RunLoopUntil([&] { return PortOpen(f); }, 5s)) << u->h.Errors().LastText();
        EXPECT_EQ(TestParts(f).cp->Port(), other.SlavePath());
        other.Write("after");
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*u->receiver, got));
        EXPECT_EQ(got, "after");
        EXPECT_TRUE(u->h.Errors().Shown().empty()) << u->h.Errors().LastText();
    }
}
