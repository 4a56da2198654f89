// The return path: what allowed peers send to the bridge's local port reaches the device byte
// for byte and in order, anything else never does; a device that stops reading stops the
// reading of the socket, and an idle bridge wakes nobody. The peers live in a peer namespace;
// the device is a pseudo-terminal, or the recording fake where a queue must fill on cue.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/Bridge.h"
#include "app/bridge/Bridge_p.h"
#include "app/bridge/ReturnPath.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t UdpPort = 47321;

TReturnSource Source(const std::string& text)
{
    TReturnSource s;
    std::string problem;
    EXPECT_TRUE(ParseReturnFrom(text, s, problem)) << problem;
    return s;
}

// Bytes that tell every datagram and every place in it apart.
std::string Pattern(int size, int seed)
{
    std::string bytes(std::size_t(size), '\0');
    for (int i = 0; i < size; ++i)
        bytes[std::size_t(i)] = char((i * 131 + seed * 7919 + i / 251) & 0xFF);
    return bytes;
}

// Reads the pty's master side from the loop, as the device's far end.
class MasterReader {
public:
    explicit MasterReader(int fd) : notifier_(fd, QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this, fd] {
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                notifier_.setEnabled(false);
                return;
            }
            bytes.append(buf, std::size_t(n));
            if (onRead)
                onRead();
        });
    }
    std::string bytes;
    std::function<void()> onRead;

private:
    QSocketNotifier notifier_;
};

// Voluntary context switches so far of each of this process's threads: each is a wake-up.
std::map<std::string, long> SwitchesByThread()
{
    std::map<std::string, long> all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                all[task.path().filename().string() + " " + name] = std::stol(line.substr(line.find(':') + 1));
        }
    }
    return all;
}

class ReturnPathBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        peer_ = PeerInPrivateNetNamespace(&why);
        if (!peer_)
            GTEST_SKIP() << why;
        peerSocket_ = peer_->OpenUdpSocketInPeer(UdpPort, false);
        ASSERT_GE(peerSocket_, 0);
        bridge_ = new TBridge(&root_);
        bridge_->SetOnError([this](const BridgeError& e) { errors_.push_back(e); });
        root_.Loaded();
    }
    void TearDown() override
    {
        root_.DestroyComponents();
        if (peerSocket_ >= 0)
            ::close(peerSocket_);
    }

    // The peer as target, returns allowed from `sources`.
    BridgeSettings To(const std::string& port, const std::vector<TReturnSource>& sources) const
    {
        BridgeSettings s;
        s.port = port;
        s.host = peer_->PeerAddress();
        s.udpPort = UdpPort;
        s.returnFrom = sources;
        return s;
    }
    // Sends from the peer to the bridge's local address and port.
    void SendFromPeer(const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(UdpPort);
        to.sin_addr.s_addr = inet_addr(peer_->LocalAddress().c_str());
        ASSERT_EQ(::sendto(peerSocket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }
    // Sends from `address` of this namespace's loopback, a sender the peer's rule does not allow.
    static void SendFrom(const std::string& address, const std::string& bytes)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(address.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(UdpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
        ::close(fd);
    }
    ReturnPath& Return() const { return *TestParts(*bridge_).returnPath; }
    // Bytes waiting unread at the bridge's socket (the first datagram's length).
    int Unread() const
    {
        int waiting = 0;
        ::ioctl(int(TestParts(*bridge_).udp->ListenSocket()), FIONREAD, &waiting);
        return waiting;
    }
    std::vector<BridgeError> Lines() const
    {
        std::vector<BridgeError> lines;
        for (const auto& e : errors_)
            if (e.kind == BridgeError::Kind::ReturnRefused)
                lines.push_back(e);
        return lines;
    }
    // Every call posted so far has run.
    static void Settle()
    {
        bool served = false;
        QTimer::singleShot(0, QCoreApplication::instance(), [&] { served = true; });
        ASSERT_TRUE(RunLoopUntil([&] { return served; }));
    }

    std::unique_ptr<VethPeer> peer_;
    int peerSocket_ = -1;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    std::vector<BridgeError> errors_;
};

}  // namespace

TEST(ReturnFrom, ReadsAnAddressANetworkOrAnyAndRefusesWhatWouldAllowMoreThanWritten)
{
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t address;
        int prefix;
        std::string problemSays;  // a part of the problem told
    };
    const std::vector<Case> cases = {
        {"10.201.0.2", true, 0x0AC90002, 32, ""},
        {"192.168.1.0/24", true, 0xC0A80100, 24, ""},
        {"10.0.0.0/8", true, 0x0A000000, 8, ""},
        {"1.2.3.4/32", true, 0x01020304, 32, ""},
        {"any", true, 0, 0, ""},
        {"0.0.0.0/0", false, 0, 0, "write any"},
        {"10.0.0.0/0", false, 0, 0, "write any"},
        {"10.1.2.3/8", false, 0, 0, "the network is 10.0.0.0/8"},
        {"0.0.0.0", false, 0, 0, "0.0.0.0"},
        {"10.0.0.1/33", false, 0, 0, "0 to 32"},
        {"10.0.0.1/", false, 0, 0, "0 to 32"},
        {"10.0.0.1/08", false, 0, 0, "0 to 32"},
        {"010.0.0.1", false, 0, 0, "ADDR/PREFIX"},
        {"256.0.0.1", false, 0, 0, "ADDR/PREFIX"},
        {"1.2.3", false, 0, 0, "ADDR/PREFIX"},
        {"1.2.3.4.5", false, 0, 0, "ADDR/PREFIX"},
        {" 10.0.0.1", false, 0, 0, "ADDR/PREFIX"},
        {"ANY", false, 0, 0, "ADDR/PREFIX"},
        {"", false, 0, 0, "ADDR/PREFIX"},
        {"host.example", false, 0, 0, "\"host.example\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TReturnSource out{7, 7};
        std::string problem;
        ASSERT_EQ(ParseReturnFrom(c.text, out, problem), c.ok) << problem;
        if (c.ok) {
            EXPECT_EQ(out, (TReturnSource{c.address, c.prefix}));
            EXPECT_EQ(out.Text(), c.prefix == 32 ? c.text.substr(0, c.text.find('/')) : c.text) << "told as written";
        } else {
            EXPECT_EQ(out, (TReturnSource{7, 7})) << "left as it was";
            EXPECT_NE(problem.find(c.problemSays), std::string::npos) << problem;
        }
    }

    const std::vector<TReturnSource> sources = {Source("10.0.0.0/8"), Source("192.168.1.20")};
    EXPECT_TRUE(ReturnAllowed(sources, 0x0AFFFFFF));
    EXPECT_FALSE(ReturnAllowed(sources, 0x0B000000));
    EXPECT_TRUE(ReturnAllowed(sources, 0xC0A80114));
    EXPECT_FALSE(ReturnAllowed(sources, 0xC0A80115));
    EXPECT_FALSE(ReturnAllowed({}, 0x0A000001)) << "none allowed: off";
    EXPECT_TRUE(ReturnAllowed({Source("any")}, 0xFFFFFFFF));
    EXPECT_EQ(ReturnSourcesText(sources), "10.0.0.0/8, 192.168.1.20");
}

TEST(ReturnFrom, IsNeverStoredInTheSettingsFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath(QStringLiteral("Brixel.xml")).toStdString();
    BridgeSettings s;
    s.returnFrom = {Source("10.0.0.0/8")};
    ASSERT_TRUE(WriteBridgeSettings(s, file));
    EXPECT_TRUE(ReadBridgeSettings(file).returnFrom.empty());
}

// Datagrams of every size IPv4 carries, from one byte to the largest, arrive at the device
// exactly as sent, each whole and after the one before.
TEST_F(ReturnPathBridge, BytesFromAnAllowedPeerReachTheDeviceExactly)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), {Source("10.201.0.0/24")})));
    EXPECT_NE(bridge_->StatusLine().find(", return path from 10.201.0.0/24"), std::string::npos)
        << bridge_->StatusLine();
    MasterReader master(pty.Master());
    const int sizes[] = {1, 2, 1472, 1473, 2047, 2048, 4095, 4096, 16384, 65506, ReturnPath::DatagramLimit};
    std::string expected;
    int seed = 0;
    for (int size : sizes) {
        SCOPED_TRACE(size);
        const std::string datagram = Pattern(size, ++seed);
        SendFromPeer(datagram);
        expected += datagram;
        ASSERT_TRUE(RunLoopUntil([&] { return master.bytes.size() >= expected.size(); }))
            << master.bytes.size() << " of " << expected.size();
        ASSERT_TRUE(master.bytes == expected) << "bytes differ";
    }
    EXPECT_EQ(Return().Written(), std::size(sizes));
    EXPECT_EQ(Return().Dropped(), 0u);
    EXPECT_EQ(bridge_->ReturnsRefused(), 0u);
    EXPECT_TRUE(errors_.empty()) << errors_[0].text;
}

// While the bridge forwards, allowed senders other than the target are heard too: a socket
// that may receive is never tied to the target.
TEST_F(ReturnPathBridge, AnAllowedSenderBesideTheTargetIsHeardAfterTheBridgeSent)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), {Source("10.201.0.0/24")})));
    MasterReader master(pty.Master());
    ASSERT_EQ(::write(pty.Master(), "out", 3), 3);
    pollfd sent{peerSocket_, POLLIN, 0};
    ASSERT_TRUE(RunLoopUntil([&] { return poll(&sent, 1, 0) == 1; }));
    const int other = peer_->OpenUdpSocketInPeer(UdpPort + 1, false);
    ASSERT_GE(other, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(UdpPort);
    to.sin_addr.s_addr = inet_addr(peer_->LocalAddress().c_str());
    EXPECT_EQ(::sendto(other, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ::close(other);
    EXPECT_TRUE(RunLoopUntil([&] { return master.bytes == "back"; })) << master.bytes;
}

// Off unless asked for: without sources the socket is not read, and nothing reaches the device.
TEST_F(ReturnPathBridge, WithoutSourcesTheSocketIsNotReadAndTheDeviceGetsNothing)
{
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, &devices);
    ASSERT_TRUE(bridge_->SwitchOn(To("fake", {})));
    EXPECT_EQ(bridge_->StatusLine().find("return path"), std::string::npos) << bridge_->StatusLine();
    SendFromPeer("not for the device");
    pollfd socket{int(TestParts(*bridge_).udp->ListenSocket()), POLLIN, 0};
    ASSERT_EQ(poll(&socket, 1, 5000), 1);
    Settle();
    EXPECT_FALSE(RunLoopUntil([] { return false; }, 200ms));
    EXPECT_EQ(Unread(), 18) << "left in the socket";
    EXPECT_TRUE(devices.Calls("WriteFile").empty());
    EXPECT_EQ(bridge_->ReturnsRefused(), 0u);
}

// Each address not allowed is refused, counted, and told in one line at most once a minute;
// what allowed peers send between them goes on to the device.
TEST_F(ReturnPathBridge, AStrangersDatagramNeverReachesTheDeviceAndIsToldOnceAMinute)
{
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, &devices);
    ReturnPath::Clock::time_point now = ReturnPath::Clock::now();
    Return().SetClock([&] { return now; });
    ASSERT_TRUE(bridge_->SwitchOn(To("fake", {Source("10.201.0.2")})));

    struct Step {
        const char* what;
        std::string from;  // empty: the peer
        std::chrono::seconds later;
        bool line;
    };
    const std::vector<Step> steps = {
        {"a stranger", "127.0.0.2", 0s, true},
        {"the same again", "127.0.0.2", 0s, false},
        {"another one", "127.0.0.3", 0s, true},
        {"the allowed peer", "", 0s, false},
        {"the first within its minute", "127.0.0.2", 59s, false},
        {"the first after its minute", "127.0.0.2", 2s, true},
        {"the second, its minute over too", "127.0.0.3", 0s, true},
        {"the allowed peer again", "", 0s, false},
    };
    std::uint64_t refused = 0;
    std::string written;
    std::size_t lines = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        now += s.later;
        const std::string bytes = std::string("from ") + (s.from.empty() ? "the peer" : s.from);
        if (s.from.empty()) {
            SendFromPeer(bytes);
            written += bytes;
            ASSERT_TRUE(RunLoopUntil([&] { return devices.Written() == written; }));
        } else {
            SendFrom(s.from, bytes);
            ++refused;
            ASSERT_TRUE(RunLoopUntil([&] { return bridge_->ReturnsRefused() == refused; }));
        }
        Settle();
        lines += s.line;
        ASSERT_EQ(Lines().size(), lines);
        if (s.line) {
            EXPECT_NE(Lines().back().text.find("from " + s.from + ":"), std::string::npos) << Lines().back().text;
            EXPECT_NE(Lines().back().text.find(std::to_string(refused) + " refused"), std::string::npos)
                << Lines().back().text;
        }
    }
    EXPECT_EQ(devices.Written(), written) << "nothing of the strangers'";
    EXPECT_EQ(devices.Calls("WriteFile").size(), 2u);
    EXPECT_EQ(errors_.size(), lines) << "no other error";
}

// A full output queue holds the rest of the datagram being written, which goes first as room
// comes, each time without a write more than the room asks for; the datagrams behind it wait
// in the socket meanwhile, unread.
TEST_F(ReturnPathBridge, AFullOutputQueueHoldsTheRestAndWritesItFirst)
{
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, &devices);
    devices.SetOutputRoom(700);
    ASSERT_TRUE(bridge_->SwitchOn(To("fake", {Source("10.201.0.2")})));
    const std::string a(3000, 'A'), b(10, 'B'), c(5, 'C');
    SendFromPeer(a);
    ASSERT_TRUE(RunLoopUntil([&] { return Return().PartWritten(); }));
    SendFromPeer(b);
    SendFromPeer(c);
    pollfd socket{int(TestParts(*bridge_).udp->ListenSocket()), POLLIN, 0};
    ASSERT_EQ(poll(&socket, 1, 5000), 1);
    for (int grant = 1; grant <= 4; ++grant) {
        SCOPED_TRACE(grant);
        Settle();
        EXPECT_EQ(devices.Written(), std::string(std::size_t(700 * grant), 'A'));
        EXPECT_TRUE(Return().PartWritten());
        EXPECT_EQ(Unread(), 10) << "the next one waits in the socket";
        devices.SetOutputRoom(700);
        ASSERT_TRUE(RunLoopUntil([&] { return devices.Written().size() > std::size_t(700 * grant); }));
    }
    ASSERT_TRUE(RunLoopUntil([&] { return devices.Written().size() == 3015; }));
    EXPECT_TRUE(devices.Written() == a + b + c);
    EXPECT_FALSE(Return().PartWritten());
    EXPECT_EQ(Return().Written(), 3u);
    const std::vector<std::string> calls = {"WriteFile 3000", "WriteFile 2300", "WriteFile 2300", "WriteFile 1600",
                                            "WriteFile 1600", "WriteFile 900",  "WriteFile 900",  "WriteFile 200",
                                            "WriteFile 200",  "WriteFile 10",   "WriteFile 5"};
    EXPECT_EQ(devices.Calls("WriteFile"), calls);
}

// A port that closes under a held rest drops it (it can go nowhere), and reading goes on:
// what allowed peers send while there is no device is dropped too, and counted.
TEST_F(ReturnPathBridge, APortThatClosesUnderAHeldRestDropsItAndReadingGoesOn)
{
    FakeCommDevices devices;
    TComPortInternals::SetDeviceFactory(*TestParts(*bridge_).cp, &devices);
    devices.SetOutputRoom(0);
    ASSERT_TRUE(bridge_->SwitchOn(To("fake", {Source("10.201.0.2")})));
    SendFromPeer(std::string(100, 'x'));
    ASSERT_TRUE(RunLoopUntil([&] { return Return().PartWritten(); }));
    SendFromPeer("while held");
    devices.InjectHangUp();
    ASSERT_TRUE(RunLoopUntil([&] { return bridge_->CurrentState() == TBridge::State::Waiting; }));
    ASSERT_TRUE(RunLoopUntil([&] { return Return().Dropped() == 2; }));
    EXPECT_FALSE(Return().PartWritten());
    SendFromPeer("while waiting");
    ASSERT_TRUE(RunLoopUntil([&] { return Return().Dropped() == 3; }));
    EXPECT_EQ(Return().Written(), 0u);
    EXPECT_TRUE(devices.Written().empty());
}

// Many datagrams quickly: read back from the device in the order sent, every byte. The sender
// keeps as many in flight as the socket's queue surely holds, so no drop can pass for loss.
TEST_F(ReturnPathBridge, ManyDatagramsQuicklyArriveInTheOrderSent)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), {Source("10.201.0.2")})));
    MasterReader master(pty.Master());
    constexpr int count = 4000;
    constexpr std::uint64_t inFlight = 64;
    const long long dropsBefore = SnmpCounter("Udp", "RcvbufErrors");
    std::string expected;
    int sent = 0;
    auto topUp = [&] {
        while (sent < count && std::uint64_t(sent) < Return().Written() + inFlight) {
            const std::string datagram = Pattern(1 + (sent * 37) % 600, sent);
            SendFromPeer(datagram);
            expected += datagram;
            ++sent;
        }
    };
    master.onRead = topUp;
    topUp();
    ASSERT_TRUE(RunLoopUntil([&] { return sent == count && master.bytes.size() >= expected.size(); }, 60s))
        << sent << " sent, " << master.bytes.size() << " of " << expected.size() << " bytes read";
    EXPECT_EQ(SnmpCounter("Udp", "RcvbufErrors"), dropsBefore) << "the socket dropped: a broken setup";
    EXPECT_TRUE(master.bytes == expected) << "bytes out of order or changed";
    EXPECT_EQ(Return().Written(), std::uint64_t(count));
}

// A device that stops reading fills its output queue; then the bridge stops reading the
// socket, without a busy loop, and the datagrams wait there. Once the device reads again
// everything arrives, byte for byte.
TEST_F(ReturnPathBridge, ADeviceThatStopsReadingStopsTheSocketUntilItReadsAgain)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), {Source("10.201.0.2")})));
    std::string expected;
    int seed = 0;
    // Each taken before the next goes, until one is held: the pty holds some tens of KiB.
    for (int i = 0; i < 200 && !Return().PartWritten(); ++i) {
        const std::string datagram = Pattern(4000, ++seed);
        SendFromPeer(datagram);
        expected += datagram;
        const std::uint64_t before = Return().Written();
        ASSERT_TRUE(RunLoopUntil([&] { return Return().Written() > before || Return().PartWritten(); }));
    }
    ASSERT_TRUE(Return().PartWritten()) << "the output queue never filled";
    for (int i = 0; i < 8; ++i) {
        const std::string datagram = Pattern(4000, ++seed);
        SendFromPeer(datagram);
        expected += datagram;
    }
    pollfd socket{int(TestParts(*bridge_).udp->ListenSocket()), POLLIN, 0};
    ASSERT_EQ(poll(&socket, 1, 5000), 1);
    // The pty moves bytes on towards the master for a moment after a write, which can make
    // room once or twice more: until a while passes without a datagram written.
    std::uint64_t writtenWhenFull = Return().Written();
    bool steady = false;
    for (int i = 0; i < 20 && !steady; ++i) {
        steady = !RunLoopUntil([&] { return Return().Written() != writtenWhenFull; }, 300ms);
        writtenWhenFull = Return().Written();
    }
    ASSERT_TRUE(steady);

    // Held: nothing is read or written meanwhile, and the loop sleeps.
    const auto before = SwitchesByThread();
    const double cpuBefore = ProcessCpuSeconds();
    EXPECT_FALSE(RunLoopUntil([] { return false; }, 1s));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const auto after = SwitchesByThread();
    EXPECT_LT(cpu, 0.1) << "CPU seconds while held";
    const std::string main = std::to_string(::getpid()) + " ";
    for (const auto& [thread, then] : after)
        if (thread.rfind(main, 0) == 0 && before.count(thread)) {
            EXPECT_LE(then - before.at(thread), 2) << "wake-ups of the main thread while held";
        }
    EXPECT_TRUE(Return().PartWritten());
    EXPECT_EQ(Return().Written(), writtenWhenFull);
    EXPECT_EQ(Unread(), 4000) << "the datagrams wait in the socket";

    const long long dropsBefore = SnmpCounter("Udp", "RcvbufErrors");
    MasterReader master(pty.Master());
    ASSERT_TRUE(RunLoopUntil([&] { return master.bytes.size() >= expected.size(); }))
        << master.bytes.size() << " of " << expected.size();
    EXPECT_TRUE(master.bytes == expected) << "bytes lost, changed or out of order";
    EXPECT_EQ(Return().Written(), std::uint64_t(seed));
    EXPECT_FALSE(Return().PartWritten());
    EXPECT_EQ(SnmpCounter("Udp", "RcvbufErrors"), dropsBefore);
}

// On, with the return path armed (its socket read once, so the one-shot event is set again),
// an idle bridge wakes none of the process's threads.
TEST_F(ReturnPathBridge, AnIdleBridgeWithTheReturnPathOnWakesNobody)
{
    PtyPair pty;
    ASSERT_TRUE(bridge_->SwitchOn(To(pty.SlavePath(), {Source("10.201.0.2")})));
    MasterReader master(pty.Master());
    SendFromPeer("armed");
    ASSERT_TRUE(RunLoopUntil([&] { return master.bytes == "armed"; }));
    Settle();

    const auto before = SwitchesByThread();
    const double cpuBefore = ProcessCpuSeconds();
    EXPECT_FALSE(RunLoopUntil([] { return false; }, 2s));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const auto after = SwitchesByThread();
    // A loop that never sleeps would show no wake-up at all: it must not use the CPU either.
    EXPECT_LT(cpu, 0.1) << "CPU seconds while idle";
    RecordProperty("cpu_ms_idle", std::to_string(int(cpu * 1000)));
    long others = 0;
    const std::string main = std::to_string(::getpid()) + " ";
    for (const auto& [thread, then] : after) {
        if (!before.count(thread))
            continue;
        const long woken = then - before.at(thread);
        if (thread.rfind(main, 0) == 0) {
            // The one wake-up is the end of the window itself.
            EXPECT_LE(woken, 1) << "wake-ups of the main thread";
            RecordProperty("wake-ups of the main thread", std::to_string(woken));
        } else {
            others += woken;
            RecordProperty("wake-ups of " + thread, std::to_string(woken));
        }
    }
    // A sanitizer's own thread wakes ten times a second; none of ours may wake at all.
    EXPECT_LE(others, 40) << "wake-ups of the other threads";
}

// The return path's counts are the run's, apart from the datagrams dropped on the way out: the
// bytes written to the device, the datagrams refused. Another port applied is the same run; a
// switch-on is a new one.
TEST_F(ReturnPathBridge, ItsCountsAreTheRunsAndApartFromTheDropped)
{
    PtyPair first, second;
    ASSERT_TRUE(bridge_->SwitchOn(To(first.SlavePath(), {Source("10.201.0.0/24")})));
    MasterReader firstMaster(first.Master());
    SendFromPeer("abc");
    SendFrom("127.0.0.2", "not for the device");
    ASSERT_TRUE(RunLoopUntil([&] { return firstMaster.bytes == "abc" && bridge_->Traffic().refused == 1; }));
    const auto counted = [&](std::uint64_t bytes, std::uint64_t refused) {
        const TTraffic::Counts c = bridge_->Traffic();
        EXPECT_EQ(c.returnedBytes, bytes);
        EXPECT_EQ(c.refused, refused);
        EXPECT_EQ(c.dropped, 0u) << "a refused datagram is no send that failed";
    };
    counted(3, 1);

    ASSERT_TRUE(bridge_->Apply(To(second.SlavePath(), {Source("10.201.0.0/24")})));
    ASSERT_EQ(bridge_->CurrentState(), TBridge::State::Forwarding);
    counted(3, 1);
    MasterReader secondMaster(second.Master());
    SendFromPeer("de");
    ASSERT_TRUE(RunLoopUntil([&] { return secondMaster.bytes == "de"; }));
    counted(5, 1);

    ASSERT_TRUE(bridge_->SwitchOn(To(second.SlavePath(), {Source("10.201.0.0/24")})));
    counted(0, 0);
}
