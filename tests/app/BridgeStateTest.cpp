// The bridge's state machine without a window: what each event does in each state, and what
// the bridge tells its view, on a real pseudo-terminal and on the recording fake.
#include <gtest/gtest.h>

#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/file.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/Bridge.h"
#include "app/bridge/Bridge_p.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "serial/CPort_p.h"
#include "tests/app/ReplugWorld.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

namespace {
using State = TBridge::State;
using Event = TBridge::Event;

constexpr std::uint16_t UdpPort = 47311;

// A bridge with every event and error it tells recorded, sending to this namespace's
// loopback (its own socket, since it sends from the target port).
class BridgeState : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        static std::string failure;
        static const bool entered = EnterPrivateNetNamespace(&failure);
        if (!entered)
            GTEST_SKIP() << "cannot make a private network namespace: " << failure;
        ASSERT_TRUE(dir_.isValid());
        bridge_ = new TBridge(&root_);
        bridge_->SetOnEvent([this](Event e, const std::string& detail) { told_.push_back({e, detail}); });
        bridge_->SetOnError([this](const BridgeError& e) { errors_.push_back(e); });
        bridge_->SetOnPortOpenChanged([this](bool open) { open ? ++opens_ : ++closes_; });
        root_.Loaded();
    }
    void TearDown() override { root_.DestroyComponents(); }

    // An address of no interface here: the bridge sends to it from the target's port. No
    // route leads there in this namespace, so nothing sent to it goes anywhere.
    static constexpr const char* Elsewhere = "10.201.9.9";
    BridgeSettings To(const std::string& port, const std::string& host = "127.0.0.1") const
    {
        BridgeSettings s;
        s.port = port;
        s.host = host;
        s.udpPort = UdpPort;
        return s;
    }
    std::string Path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)).toStdString(); }
    // A link written anew to `pty`: a pseudo-terminal that a wait may open.
    void Link(const std::string& link, const PtyPair& pty) const
    {
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    }
    std::vector<Event> Events() const
    {
        std::vector<Event> events;
        for (const auto& t : told_)
            events.push_back(t.first);
        return events;
    }
    bool PortOpen() const { return TestParts(*bridge_).cp->Connected(); }
    bool Listening() const { return TestParts(*bridge_).udp->Active(); }

    QTemporaryDir dir_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    std::vector<std::pair<Event, std::string>> told_;
    std::vector<BridgeError> errors_;
    int opens_ = 0;
    int closes_ = 0;
};

TEST_F(BridgeState, SwitchOnGoesWhereWhatItFindsLeadsAndTellsEachProblemOnce)
{
    PtyPair pty;
    struct Case {
        const char* what;
        std::string port;
        std::string host;
        State state;
        std::vector<Event> told;
        int errorCode;  // 0: none told
        bool listening;
    };
    const std::vector<Case> cases = {
        {"a device that is there", pty.SlavePath(), "127.0.0.1", State::Forwarding, {Event::Forwarding}, 0, true},
        {"a device not there yet", Path("absent"), "127.0.0.1", State::Waiting, {Event::Waiting}, ENOENT, true},
        {"a target nothing reaches", pty.SlavePath(), "0.0.0.0", State::Off, {}, 10049, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        told_.clear();
        errors_.clear();
        EXPECT_EQ(bridge_->SwitchOn(To(c.port, c.host)), c.state != State::Off);
        EXPECT_EQ(bridge_->CurrentState(), c.state);
        EXPECT_EQ(Events(), c.told);
        ASSERT_EQ(errors_.size(), c.errorCode ? 1u : 0u);
        if (c.errorCode) {
            EXPECT_EQ(errors_[0].code, c.errorCode) << errors_[0].text;
        }
        EXPECT_EQ(PortOpen(), c.state == State::Forwarding);
        EXPECT_EQ(Listening(), c.listening);
        EXPECT_EQ(bridge_->WaitingPath(), c.state == State::Waiting ? c.port : std::string());
        bridge_->SwitchOff();
        EXPECT_EQ(bridge_->CurrentState(), State::Off);
        EXPECT_FALSE(PortOpen());
        EXPECT_FALSE(Listening());
    }
}

TEST_F(BridgeState, AUdpPortTakenLeavesItOffWithThePortClosedAgain)
{
    PtyPair pty;
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(UdpPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_FALSE(bridge_->SwitchOn(To(pty.SlavePath(), Elsewhere)));
    ::close(holder);
    EXPECT_EQ(bridge_->CurrentState(), State::Off);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].code, 10048);
    EXPECT_EQ(errors_[0].api, "Bind");
    EXPECT_FALSE(PortOpen());
    EXPECT_EQ(opens_, closes_);
}

TEST_F(BridgeState, AUdpPortTakenWhenOnlyTheTargetChangesSwitchesItOffWithThePortClosed)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), Elsewhere)));
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(UdpPort + 1);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    BridgeSettings changed = To(pty.SlavePath(), Elsewhere);
    changed.udpPort = UdpPort + 1;
    EXPECT_FALSE(bridge_->Apply(changed));
    ::close(holder);
    EXPECT_EQ(bridge_->CurrentState(), State::Off);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].code, 10048);
    EXPECT_FALSE(PortOpen());
    EXPECT_FALSE(Listening());
    EXPECT_EQ(opens_, closes_);
}

TEST_F(BridgeState, AWaitAtSwitchOnEndsWhenTheDeviceComesAndAWaitEndsAtSwitchOff)
{
    const std::string link = Path("gps");
    ASSERT_TRUE(bridge_->SwitchOn(To(link)));
    ASSERT_EQ(bridge_->CurrentState(), State::Waiting);
    EXPECT_EQ(bridge_->StatusLine(), "waiting for " + link);

    PtyPair pty;
    Link(link, pty);
    ASSERT_TRUE(RunLoopUntil([&] { return bridge_->CurrentState() == State::Forwarding; }));
    EXPECT_EQ(Events(), (std::vector<Event>{Event::Waiting, Event::DeviceBack}));
    EXPECT_EQ(errors_.size(), 1u);  // the absent device, once

    // Lost again, and switched off while waiting: nothing is reopened afterwards.
    pty.CloseMaster();
    ASSERT_TRUE(RunLoopUntil([&] { return bridge_->CurrentState() == State::Waiting; }));
    EXPECT_EQ(told_.back().first, Event::DeviceGone);
    bridge_->SwitchOff();
    PtyPair again;
    Link(link, again);
    EXPECT_FALSE(RunLoopUntil([&] { return PortOpen(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(bridge_->CurrentState(), State::Off);
}

TEST_F(BridgeState, APortChosenWhileOnThatCannotOpenIsWaitedForAndTheNextChoiceOpens)
{
    PtyPair first, second;
    ASSERT_TRUE(bridge_->SwitchOn(To(first.SlavePath())));
    // As a selector asks it: the bridge closes the port and opens it on the path, and the
    // open's error goes to the selector's handler, as the port's setter's would, not through
    // the bridge's.
    EXPECT_ANY_THROW(bridge_->ChoosePort(Path("typo")));
    ASSERT_TRUE(RunLoopUntil([&] { return bridge_->CurrentState() == State::Waiting; }));
    EXPECT_EQ(bridge_->WaitingPath(), Path("typo"));
    EXPECT_TRUE(errors_.empty());

    bridge_->ChoosePort(second.SlavePath());
    EXPECT_EQ(bridge_->CurrentState(), State::Forwarding);
    EXPECT_TRUE(PortOpen());
    EXPECT_EQ(bridge_->Settings().port, second.SlavePath());
}

// A selector bound to the bridge's port asks the bridge, which has carried the choice out when
// the choice returns: one close and one open for another port, none for a rate, no state in
// between, and a box for an open that failed shown with the bridge as the choice left it.
TEST_F(BridgeState, ASelectorsChoiceIsCarriedOutByTheBridgeBeforeItReturns)
{
    PtyPair first, second;
    ASSERT_TRUE(bridge_->SwitchOn(To(first.SlavePath())));
    std::vector<State> states;
    bridge_->SetOnStateChanged([&](State s) { states.push_back(s); });
    ErrorRecorder boxes;
    std::vector<State> whileShown;
    boxes.WhileShown([&](const ShownError&) { whileShown.push_back(bridge_->CurrentState()); });
    TComComboBox ports(nullptr), rates(nullptr);
    for (auto [box, property] : {std::pair{&ports, cpPort}, std::pair{&rates, cpBaudRate}}) {
        box->SetComProperty(property);
        box->SetAutoApply(true);
        box->SetComPort(&bridge_->Port());
    }
    struct Case {
        const char* what;
        TComComboBox& box;
        std::string choice;
        State state;
        int closes, opens;
        std::vector<Event> told;
        const char* shown;  // the box's text, null for none
    };
    const Case cases[] = {
        {"another port", ports, second.SlavePath(), State::Forwarding, 1, 1, {Event::Forwarding}, nullptr},
        {"another rate", rates, "115200", State::Forwarding, 0, 0, {}, nullptr},
        {"a port not there", ports, Path("gone"), State::Waiting, 1, 0, {Event::Waiting},
         "Unable to open com port (win error code: 2)"},
        {"a port there, while waiting", ports, first.SlavePath(), State::Forwarding, 0, 1, {Event::DeviceBack}, nullptr},
        {"a path that is no terminal", ports, "/dev/zero", State::Off, 1, 0, {},
         "Unable to open com port (win error code: 25)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const State before = bridge_->CurrentState();
        const int closes = closes_, opens = opens_;
        const std::size_t shown = boxes.Shown().size();
        told_.clear();
        states.clear();
        whileShown.clear();
        int index = c.box.findText(QString::fromStdString(c.choice));
        if (index < 0) {
            c.box.addItem(QString::fromStdString(c.choice));
            index = c.box.count() - 1;
        }
        c.box.setCurrentIndex(index);
        emit c.box.activated(index);
        EXPECT_EQ(bridge_->CurrentState(), c.state);
        EXPECT_EQ(states, c.state == before ? std::vector<State>{} : std::vector<State>{c.state});
        EXPECT_EQ(closes_ - closes, c.closes);
        EXPECT_EQ(opens_ - opens, c.opens);
        EXPECT_EQ(Events(), c.told);
        EXPECT_TRUE(errors_.empty()) << errors_.front().text;
        ASSERT_EQ(boxes.Shown().size() - shown, c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(boxes.LastText(), c.shown);
            EXPECT_EQ(whileShown, std::vector<State>{c.state});
        }
    }
    EXPECT_EQ(bridge_->Settings().port, "/dev/zero");
    EXPECT_EQ(bridge_->Settings().baudRate, br115200);
}

TEST_F(BridgeState, ApplyWhileOnKeepsThePortOpenWhenOnlyTheTargetChanges)
{
    PtyPair pty, other;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), Elsewhere)));
    const int closes = closes_;
    BridgeSettings changed = To(pty.SlavePath(), "10.201.9.10");
    changed.udpPort = UdpPort + 1;
    EXPECT_TRUE(bridge_->Apply(changed));
    EXPECT_EQ(closes_, closes);  // DTR stays up
    EXPECT_EQ(bridge_->CurrentState(), State::Forwarding);
    EXPECT_EQ(TestParts(*bridge_).udp->LocalPort(), UdpPort + 1);

    // Another port: switched over; an absent one is waited for.
    EXPECT_TRUE(bridge_->Apply(To(other.SlavePath())));
    EXPECT_EQ(bridge_->Settings().port, other.SlavePath());
    EXPECT_TRUE(PortOpen());
    EXPECT_TRUE(bridge_->Apply(To(Path("gone"))));
    EXPECT_EQ(bridge_->CurrentState(), State::Waiting);
    // A target nothing reaches: off, told.
    errors_.clear();
    EXPECT_FALSE(bridge_->Apply(To(Path("gone"), "0.0.0.0")));
    EXPECT_EQ(bridge_->CurrentState(), State::Off);
    EXPECT_EQ(errors_.size(), 1u);
}

// Closing the port for a new rate would drop DTR and flush both queues: what was written just
// before the change, still in the queue, would be lost.
TEST_F(BridgeState, ANewRateIsSetOnTheOpenPortAndNoByteWrittenAroundItIsLost)
{
    PtyPair pty;
    auto receiver = UdpReceiver::Open("127.0.0.1", UdpPort);
    ASSERT_TRUE(receiver);
    BridgeSettings s = To(pty.SlavePath());
    s.sourcePort = SourcePortAuto;
    ASSERT_TRUE(bridge_->SwitchOn(s));
    const int opens = opens_, closes = closes_;
    QSocketNotifier readable(receiver->Fd(), QSocketNotifier::Read);
    std::string got;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        std::string datagram;
        while (receiver->Receive(datagram, nullptr, std::chrono::milliseconds(0)))
            got += datagram;
    });
    const struct {
        TBaudRate rate;
        int custom;
        const char* shown;
    } rates[] = {{br115200, 0, "115200"}, {brCustom, 460800, "460800"}, {br4800, 0, "4800"}, {brCustom, 921600, "921600"}};
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto& r = rates[i % 4];
        const std::string chunk = "chunk " + std::to_string(i) + ":" + std::string(1000, char('a' + i)) + "\n";
        pty.Write(chunk);
        sent += chunk;
        told_.clear();
        s.baudRate = r.rate;
        s.customBaudRate = r.custom;
        ASSERT_TRUE(bridge_->Apply(s));
        EXPECT_EQ(bridge_->CurrentState(), State::Forwarding);
        ASSERT_EQ(told_.size(), 1u);
        EXPECT_EQ(told_[0].first, Event::Forwarding);
        EXPECT_NE(told_[0].second.find(std::string(" at ") + r.shown + " Bd "), std::string::npos) << told_[0].second;
    }
    EXPECT_TRUE(RunLoopUntil([&] { return got.size() >= sent.size(); }, std::chrono::seconds(5)))
        << got.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(got == sent) << "first wrong byte at " << (std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin());
    EXPECT_EQ(opens_, opens);
    EXPECT_EQ(closes_, closes);
    // The same settings again change nothing and tell nothing.
    told_.clear();
    EXPECT_TRUE(bridge_->Apply(s));
    EXPECT_TRUE(told_.empty());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(BridgeState, TheTargetIsLookedUpBeforeAnythingOpensAndANameForNoAddressIsRefused)
{
    PtyPair pty;
    struct Case {
        const char* host;
        bool broadcast;
        bool on;
        const char* remote;  // what the UDP component is given
    };
    const Case cases[] = {
        {"localhost", false, true, "127.0.0.1"},
        {"gpsbox.invalid", false, false, ""},
        {"gpsbox.invalid", true, true, nullptr},  // broadcast asked for: the name does not matter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.broadcast ? " broadcast" : ""));
        errors_.clear();
        BridgeSettings s = To(pty.SlavePath(), c.host);
        s.broadcast = c.broadcast;
        EXPECT_EQ(TBridge::TargetProblem(s).empty(), c.on);
        EXPECT_EQ(bridge_->SwitchOn(s), c.on);
        if (c.on) {
            EXPECT_TRUE(errors_.empty());
            if (c.remote) {
                EXPECT_EQ(TestParts(*bridge_).udp->RemoteHost(), c.remote);
            }
        } else {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0].kind, BridgeError::Kind::Target);
            EXPECT_NE(errors_[0].text.find("gpsbox.invalid"), std::string::npos);
            EXPECT_FALSE(PortOpen());
        }
        bridge_->SwitchOff();
    }
}

TEST_F(BridgeState, WithTheSystemChoosingTheSourcePortTwoBridgesFeedOneTargetPort)
{
    PtyPair first, second;
    TComponent other{nullptr};
    auto* twin = new TBridge(&other);
    other.Loaded();
    BridgeSettings a = To(first.SlavePath()), b = To(second.SlavePath());
    a.sourcePort = b.sourcePort = SourcePortAuto;
    EXPECT_TRUE(bridge_->SwitchOn(a));
    EXPECT_TRUE(twin->SwitchOn(b));
    EXPECT_EQ(twin->CurrentState(), State::Forwarding);
    EXPECT_TRUE(errors_.empty());
    twin->SwitchOff();
    // From the target's port, as the window sends, the second one is refused.
    BridgeSettings same = To(second.SlavePath(), Elsewhere);
    bridge_->SwitchOff();
    EXPECT_TRUE(bridge_->SwitchOn(To(first.SlavePath(), Elsewhere)));
    std::vector<BridgeError> twinErrors;
    twin->SetOnError([&](const BridgeError& e) { twinErrors.push_back(e); });
    EXPECT_FALSE(twin->SwitchOn(same));
    ASSERT_EQ(twinErrors.size(), 1u);
    EXPECT_EQ(twinErrors[0].code, 10048);
    other.DestroyComponents();
}

// What only the fake can refuse: a port held by another program, or one not allowed yet (udev
// may give the node its group a moment later), is waited for.
TEST_F(BridgeState, HeldAndRefusedPortsAreWaitedFor)
{
    struct Case {
        int error;
        State state;
    };
    for (const Case c : {Case{EBUSY, State::Waiting}, Case{EAGAIN, State::Waiting}, Case{EACCES, State::Waiting}}) {
        SCOPED_TRACE(c.error);
        errors_.clear();
        FakeCommDevices devices;
        TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, &devices);
        devices.Fail("Open", 1, c.error);
        EXPECT_EQ(bridge_->SwitchOn(To(Path("fake"))), c.state != State::Off);
        EXPECT_EQ(bridge_->CurrentState(), c.state);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].code, c.error);
        EXPECT_FALSE(errors_[0].hint.empty());
        EXPECT_EQ(Listening(), c.state != State::Off);
        bridge_->SwitchOff();
        TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, nullptr);
    }
}

}  // namespace

namespace {
TEST_F(BridgeState, ARateOutsideTheListRunsAsCustomAndIsNamedInBd)
{
    PtyPair pty;
    BridgeSettings s = To(pty.SlavePath(), Elsewhere);
    s.baudRate = brCustom;
    s.customBaudRate = 460800;
    ASSERT_TRUE(bridge_->SwitchOn(s));
    EXPECT_EQ(bridge_->StatusLine(), "forwarding " + pty.SlavePath() + " at 460800 Bd to 10.201.9.9:47311 from port 47311");
    EXPECT_EQ(bridge_->Settings().customBaudRate, 460800);
    // The same custom rate again changes nothing; another one is a switch-over.
    EXPECT_TRUE(bridge_->Apply(s));
    s.customBaudRate = 921600;
    EXPECT_TRUE(bridge_->Apply(s));
    EXPECT_NE(bridge_->StatusLine().find("at 921600 Bd"), std::string::npos) << bridge_->StatusLine();
}
}  // namespace

namespace {
// Voluntary context switches so far of this process's threads named `name`: each is a wake-up.
long WakeUps(const std::string& name)
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool named = false;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                named = line.find(name) != std::string::npos;
            if (named && line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

TEST_F(BridgeState, APortHeldByAnotherProgramIsWaitedForWithoutWakingAndTakenWhenLetGo)
{
    PtyPair pty;
    const int holder = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    int attempts = 0;
    TestParts(*bridge_).cp->SetOnBeforeOpen([&](TObject*) { ++attempts; });
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath())));
    EXPECT_EQ(bridge_->CurrentState(), State::Waiting);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].kind, BridgeError::Kind::PortBusy);

    // Held for a while: no attempt, and the wait for the holder never wakes. (The main thread
    // may wake for other terminals made in /dev/pts meanwhile: the watch on the port's path.)
    const int before = attempts;
    const long woken = WakeUps("port busy wait");
    EXPECT_FALSE(RunLoopUntil([] { return false; }, std::chrono::seconds(3)));
    EXPECT_EQ(attempts, before);
    // At most the one of going to sleep in its wait, when it had not yet as the count was taken.
    EXPECT_LE(WakeUps("port busy wait") - woken, 1);

    ::close(holder);
    ASSERT_TRUE(RunLoopUntil([&] { return bridge_->CurrentState() == State::Forwarding; }));
    EXPECT_LE(attempts, before + 2);
    EXPECT_EQ(told_.back().first, Event::DeviceBack);
    EXPECT_EQ(errors_.size(), 1u);
}
}  // namespace

namespace {
// A network of this machine's own: its broadcast address goes out by it when broadcast is
// asked for, and is refused as a unicast target with what to do about it.
TEST_F(BridgeState, ANetworksOwnBroadcastAddressLeavesByThatNetworkAndIsNoUnicastTarget)
{
    std::string why;
    auto peer = VethPeer::Create(&why);
    if (!peer)
        GTEST_SKIP() << "cannot make a peer namespace: " << why;
    const std::string subnet = "10.201.0.255";
    PtyPair pty;

    BridgeSettings s = To(pty.SlavePath(), subnet);
    EXPECT_FALSE(bridge_->SwitchOn(s));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].kind, BridgeError::Kind::Target);
    EXPECT_EQ(errors_[0].code, 10013);
    EXPECT_NE(errors_[0].hint.find("\"Als Broadcast\" ankreuzen"), std::string::npos) << errors_[0].hint;
    EXPECT_FALSE(PortOpen());

    const int fd = peer->OpenUdpSocketInPeer(UdpPort, true);
    ASSERT_GE(fd, 0);
    UdpReceiver receiver(fd);
    s.broadcast = true;
    ASSERT_TRUE(bridge_->SwitchOn(s));
    EXPECT_EQ(TestParts(*bridge_).udp->BroadcastAddress(), subnet);
    EXPECT_EQ(bridge_->StatusLine(), "forwarding " + pty.SlavePath() + " at 9600 Bd to " + subnet + ":47311 (broadcast) from port 47311");
    pty.Write("to the subnet");
    QSocketNotifier readable(receiver.Fd(), QSocketNotifier::Read);
    bool arrived = false;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { arrived = true; });
    ASSERT_TRUE(RunLoopUntil([&] { return arrived; }));
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(receiver.Receive(got, &from, std::chrono::milliseconds(0)));
    EXPECT_EQ(got, "to the subnet");

    // Any other address keeps the all-ones one.
    bridge_->SwitchOff();
    s.host = "192.168.99.1";
    ASSERT_TRUE(bridge_->SwitchOn(s));
    EXPECT_EQ(TestParts(*bridge_).udp->BroadcastAddress(), "255.255.255.255");
}
}  // namespace

namespace {
TEST_F(BridgeState, TrafficIsReportedAtOnceThenAtMostEverySecondAndNotAtAllWhileQuiet)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath())));
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::string> lines;
    bridge_->SetOnEvent([&](Event e, const std::string& detail) {
        if (e == Event::Traffic) {
            at.push_back(std::chrono::steady_clock::now());
            lines.push_back(detail);
        }
    });
    pty.Write("x");
    ASSERT_TRUE(RunLoopUntil([&] { return at.size() == 1; }));
    EXPECT_NE(lines[0].find("1 B in 1 datagram, last at "), std::string::npos) << lines[0];
    pty.Write("yz");
    // Within the second the counts wait for the next report.
    ASSERT_TRUE(RunLoopUntil([&] { return at.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(900));
    EXPECT_NE(lines[1].find("3 B in "), std::string::npos) << lines[1];
    // Quiet: no report, and no timer after the one that saw nothing new.
    EXPECT_FALSE(RunLoopUntil([&] { return at.size() > 2; }, std::chrono::milliseconds(2500)));
    // The first chunk after a quiet spell is reported without waiting for a tick.
    pty.Write("again");
    ASSERT_TRUE(RunLoopUntil([&] { return at.size() == 3; }, std::chrono::seconds(5)));
    EXPECT_NE(lines[2].find("8 B in "), std::string::npos) << lines[2];
}
}  // namespace

namespace {
// Bursts a second or so apart, as from a GPS: reported at the first and once more a second
// later, then on a coarse clock rather than once a burst, which would wake the loop per burst.
TEST_F(BridgeState, SparseBurstsAreReportedOnACoarseClockNotPerBurst)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath())));
    std::vector<std::string> lines;
    bridge_->SetOnEvent([&](Event e, const std::string& detail) {
        if (e == Event::Traffic)
            lines.push_back(detail);
    });
    constexpr int kBursts = 7;
    const std::string burst(60, 'g');
    int written = 0;
    std::size_t reportsBeforeLast = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (++written == kBursts) {
            reportsBeforeLast = lines.size();
            pace.stop();
        }
        pty.Write(burst);
    });
    pty.Write(burst);
    ++written;
    pace.start(500);
    ASSERT_TRUE(RunLoopUntil([&] { return written == kBursts; }));
    EXPECT_LE(reportsBeforeLast, 2u) << "a report per burst: " << ::testing::PrintToString(lines);
    // All of them, by the coarse clock.
    ASSERT_TRUE(RunLoopUntil([&] { return !lines.empty() && lines.back().find("420 B in ") != std::string::npos; },
                             std::chrono::seconds(15)))
        << (lines.empty() ? "" : lines.back());
    EXPECT_LE(lines.size(), 3u);
}
}  // namespace

namespace {
// Packing on the bridge: the datagrams a receiver gets end where the lines end, or after a
// quiet gap, however the writes to the device fall; what is held goes out at switch-off.
TEST_F(BridgeState, PackedDatagramsEndWhereLinesEndOrAfterAGapAndTheRestGoesAtSwitchOff)
{
    std::string why;
    auto peer = VethPeer::Create(&why);
    if (!peer)
        GTEST_SKIP() << "cannot make a peer namespace: " << why;
    const int fd = peer->OpenUdpSocketInPeer(UdpPort, false);
    ASSERT_GE(fd, 0);
    UdpReceiver receiver(fd);
    QSocketNotifier readable(receiver.Fd(), QSocketNotifier::Read);
    int ready = 0;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { ++ready; });
    const auto next = [&](std::string& got, std::chrono::milliseconds within) {
        sockaddr_in from{};
        if (receiver.Receive(got, &from, std::chrono::milliseconds(0)))
            return true;
        const int before = ready;
        return RunLoopUntil([&] { return ready > before; }, within) && receiver.Receive(got, &from, std::chrono::milliseconds(0));
    };
    PtyPair pty;

    BridgeSettings s = To(pty.SlavePath(), peer->PeerAddress());
    s.packing = {TPacking::Mode::Line, 0};
    ASSERT_TRUE(bridge_->SwitchOn(s));
    const std::vector<std::string> sentences = {"$GPGGA,123519,4807.038,N*47\r\n", "$GPRMC,123519,A*6A\r\n"};
    // Split inside each sentence, each piece forwarded before the next is written.
    for (const std::string& piece : {std::string("$GPGGA,123"), std::string("519,4807.038,N*47\r\n$GPR"),
                                     std::string("MC,123519,A*6A\r\n$GPGSV,2")}) {
        pty.Write(piece);
        ASSERT_TRUE(RunLoopUntil([&] {
            int waiting = -1;
            return ::ioctl(pty.Slave(), TIOCINQ, &waiting) == 0 && waiting == 0;  // read by the bridge
        }));
    }
    for (const std::string& sentence : sentences) {
        std::string got;
        ASSERT_TRUE(next(got, std::chrono::seconds(10)));
        EXPECT_EQ(got, sentence);
    }
    // The partial sentence goes out when the bridge stops.
    bridge_->SwitchOff();
    std::string rest;
    ASSERT_TRUE(next(rest, std::chrono::seconds(10)));
    EXPECT_EQ(rest, "$GPGSV,2");

    s.packing = {TPacking::Mode::Gap, 100};
    ASSERT_TRUE(bridge_->SwitchOn(s));
    pty.Write("ab");
    pty.Write("cd");
    std::string got;
    ASSERT_TRUE(next(got, std::chrono::seconds(10)));
    EXPECT_EQ(got, "abcd");
}
}  // namespace

namespace {
// NMEA packing on the bridge: each sentence a datagram of its own however the writes fall, the
// bytes before one another, and a bad checksum counted where the traffic is shown.
TEST_F(BridgeState, NmeaPackedDatagramsEndAtSentencesAndBadChecksumsAreCounted)
{
    PtyPair pty;
    auto receiver = UdpReceiver::Open("127.0.0.1", UdpPort);
    ASSERT_TRUE(receiver);
    BridgeSettings s = To(pty.SlavePath());
    s.sourcePort = SourcePortAuto;  // the receiver has the target port
    s.packing = {TPacking::Mode::Nmea, 0};
    ASSERT_TRUE(bridge_->SwitchOn(s));
    QSocketNotifier readable(receiver->Fd(), QSocketNotifier::Read);
    std::vector<std::string> got;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        std::string datagram;
        while (receiver->Receive(datagram, nullptr, std::chrono::milliseconds(0)))
            got.push_back(datagram);
    });
    const std::vector<std::string> sent = {"$GPRMC,123519,A*07\r\n", "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C\r\n",
                                           "\x01\x02", "$GPGGA,123519,4807.038,N*47\r\n", "$GPGSV,2"};
    // Split inside each sentence, each piece read by the bridge before the next is written.
    for (const std::string& piece : {std::string("$GPRMC,12"), std::string("3519,A*07\r\n!AIVDM,1,1,,B,177KQJ5000G?"),
                                     std::string("tO`K>RA1wUbN0TKH,0*5C\r\n\x01\x02$GPGGA,123519,4807.038,N*47\r\n$GPGSV,2")}) {
        pty.Write(piece);
        ASSERT_TRUE(RunLoopUntil([&] {
            int waiting = -1;
            return ::ioctl(pty.Slave(), TIOCINQ, &waiting) == 0 && waiting == 0;
        }));
    }
    ASSERT_TRUE(RunLoopUntil([&] { return got.size() == 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(bridge_->Traffic().badChecksums, 1u);
    EXPECT_NE(TrafficLine(bridge_->Traffic()).find(", 1 bad checksum"), std::string::npos) << TrafficLine(bridge_->Traffic());
    // The partial sentence goes out at switch-off.
    bridge_->SwitchOff();
    ASSERT_TRUE(RunLoopUntil([&] { return got.size() == 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(got, sent);
}
}  // namespace

namespace {
// A link re-pointed to a new pseudo-terminal with gaps under half a millisecond: whatever
// order the link's removal, the device's loss, the new device and the new link come in, and
// however many come between two looks, the bridge ends forwarding from the device the link
// names, or waiting, and never tells an error nor switches itself off.
TEST_F(BridgeState, FastReplugsInAnyOrderEndForwardingFromTheDeviceTheLinkNamesOrWaitingWithoutAnError)
{
    const std::uint64_t seed = ReplugSeed();
    SCOPED_TRACE("BRIXEL_REPLUG_SEED=" + std::to_string(seed));
    std::string why;
    auto receiver = UdpReceiver::Open("127.0.0.1", UdpPort, &why);
    ASSERT_TRUE(receiver) << why;
    const std::string link = Path("ttyREPLUG");
    ReplugWorld world(link, seed);
    BridgeSettings s = To(link);
    s.sourcePort = SourcePortAuto;  // the receiver has the target port
    ASSERT_TRUE(bridge_->SwitchOn(s));
    ASSERT_EQ(bridge_->CurrentState(), State::Forwarding);
    int offs = 0;
    bridge_->SetOnStateChanged([&](State state) { offs += state == State::Off; });

    ReplugView view;
    view.shows = [&](bool present) {
        if (present)
            return bridge_->CurrentState() == State::Forwarding && PortOpen() && world.DeviceHeldElsewhere();
        return bridge_->CurrentState() == State::Waiting && !PortOpen() && bridge_->WaitingPath() == link;
    };
    view.saysForwarding = [&] { return bridge_->CurrentState() == State::Forwarding; };
    view.describe = [&] {
        return bridge_->StatusLine() + ", port " + (PortOpen() ? "open" : "closed") + ", the link's device " +
               (world.DeviceHeldElsewhere() ? "held" : "not held");
    };
    constexpr auto kMaxGap = std::chrono::microseconds(500);
    const int cycles = ReplugCycles(1500);
    for (const ReplugCase& c : ReplugCases()) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        offs = 0;
        const ReplugTally t = RunReplugs(world, c, cycles, std::chrono::seconds(25), kMaxGap, *receiver, view);
        std::cout << "replugs " << c.name << ": " << t.cycles << " cycles, gaps 0-" << kMaxGap.count() << " us, "
                  << t.looks << " looks, seed " << seed << (world.PrivateDevices() ? ", own devpts" : ", system devpts") << ": " << errors_.size() << " errors told, " << offs
                  << " self switch-offs, " << t.unmatched << " looks not showing the world, " << t.lost << " of "
                  << t.chunks << " chunks lost\n";
        EXPECT_GE(t.cycles, 100) << "too few cycles ran within the time";
        EXPECT_TRUE(errors_.empty()) << errors_.size() << " told, the first: " << errors_.front().text;
        EXPECT_EQ(offs, 0);
        EXPECT_EQ(t.unmatched, 0) << "first at " << t.firstUnmatched;
        EXPECT_EQ(t.lost, 0);
        if (bridge_->CurrentState() == State::Off) {
            ASSERT_TRUE(bridge_->SwitchOn(s));
        }
    }
}
}  // namespace
