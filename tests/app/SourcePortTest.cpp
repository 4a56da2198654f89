// The local port datagrams leave from: the target's port for another host, a port the system
// picks for a receiver on this machine (which holds the target's port) and for "auto", and a
// port given always. Answers to a picked port reach the device. The other host is a peer
// namespace; the device a pseudo-terminal.
#include <gtest/gtest.h>

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/bridge/Bridge.h"
#include "app/bridge/Bridge_p.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t UdpPort = 47331;

class BridgeSourcePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::string failure;
        static const bool entered = EnterPrivateNetNamespace(&failure);
        if (!entered)
            GTEST_SKIP() << "cannot make a private network namespace: " << failure;
        std::string why;
        peer_ = VethPeer::Create(&why);
        if (!peer_)
            GTEST_SKIP() << "cannot make a peer namespace: " << why;
        bridge_ = new TBridge(&root_);
        bridge_->SetOnError([this](const BridgeError& e) { errors_.push_back(e.text); });
        root_.Loaded();
    }
    void TearDown() override { root_.DestroyComponents(); }

    // A receiver bound before the bridge starts: at `address` here, or in the peer when empty.
    std::unique_ptr<UdpReceiver> Receiver(const std::string& address) const
    {
        if (address.empty()) {
            const int fd = peer_->OpenUdpSocketInPeer(UdpPort, false);
            return fd < 0 ? nullptr : std::make_unique<UdpReceiver>(fd);
        }
        return UdpReceiver::Open(address, UdpPort);
    }
    // The next datagram at `receiver`, with its sender; the loop runs meanwhile.
    static bool Next(UdpReceiver& receiver, std::string& bytes, sockaddr_in& from)
    {
        QSocketNotifier readable(receiver.Fd(), QSocketNotifier::Read);
        bool got = false;
        QObject::connect(&readable, &QSocketNotifier::activated,
                         [&] { got = got || receiver.Receive(bytes, &from, 0ms); });
        return RunLoopUntil([&] { return got; });
    }
    std::uint16_t Bound() const { return TestParts(*bridge_).udp->BoundPort(); }

    std::unique_ptr<VethPeer> peer_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    std::vector<std::string> errors_;
};

}  // namespace

TEST_F(BridgeSourcePort, AReceiverOnThisMachineKeepsItsPortAndAnotherHostIsSentFromTheTargetsPort)
{
    const std::string peer = peer_->PeerAddress(), here = peer_->LocalAddress();
    const struct {
        const char* what;
        std::string host;
        std::string receiverAt;  // empty: in the peer
        int sourcePort;
        int from;  // the port datagrams leave from; 0: one the system picked
    } cases[] = {
        {"loopback", "127.0.0.1", "127.0.0.1", SourcePortOfTarget, 0},
        {"another loopback address", "127.0.0.2", "127.0.0.2", SourcePortOfTarget, 0},
        {"an interface's address", here, here, SourcePortOfTarget, 0},
        {"another host", peer, "", SourcePortOfTarget, UdpPort},
        {"a port given, to loopback", "127.0.0.1", "127.0.0.1", UdpPort + 1, UdpPort + 1},
        {"a port given, to another host", peer, "", UdpPort + 1, UdpPort + 1},
        {"auto, to another host", peer, "", SourcePortAuto, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errors_.clear();
        const auto receiver = Receiver(c.receiverAt);
        ASSERT_TRUE(receiver);
        PtyPair pty;
        BridgeSettings s;
        s.port = pty.SlavePath();
        s.host = c.host;
        s.udpPort = UdpPort;
        s.sourcePort = c.sourcePort;
        ASSERT_TRUE(bridge_->SwitchOn(s)) << (errors_.empty() ? "" : errors_[0]);
        const std::uint16_t bound = Bound();
        if (c.from)
            EXPECT_EQ(bound, c.from);
        else
            EXPECT_NE(bound, UdpPort);
        // A picked port is named: peers answer to it.
        const std::string named = " from port " + std::to_string(bound) + " (picked by the system";
        EXPECT_EQ(bridge_->StatusLine().find(named) != std::string::npos, c.from == 0) << bridge_->StatusLine();

        pty.Write("$GPGGA\r\n");
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(Next(*receiver, got, from));
        EXPECT_EQ(got, "$GPGGA\r\n");
        EXPECT_EQ(ntohs(from.sin_port), bound);
        bridge_->SwitchOff();
        EXPECT_TRUE(errors_.empty()) << errors_[0];
    }
}

// A receiver on this machine that answers the datagrams' sender reaches the device.
TEST_F(BridgeSourcePort, AnswersToThePickedPortReachTheDevice)
{
    const auto receiver = Receiver("127.0.0.1");
    ASSERT_TRUE(receiver);
    PtyPair pty;
    BridgeSettings s;
    s.port = pty.SlavePath();
    s.host = "127.0.0.1";
    s.udpPort = UdpPort;
    TReturnSource any;
    std::string problem;
    ASSERT_TRUE(ParseReturnFrom("127.0.0.1", any, problem)) << problem;
    s.returnFrom = {any};
    ASSERT_TRUE(bridge_->SwitchOn(s)) << (errors_.empty() ? "" : errors_[0]);
    EXPECT_NE(bridge_->StatusLine().find(" from port " + std::to_string(Bound()) +
                                         " (picked by the system: the target is on this machine), return path from"),
              std::string::npos)
        << bridge_->StatusLine();

    pty.Write("?WATCH\n");
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(Next(*receiver, got, from));
    ASSERT_NE(ntohs(from.sin_port), UdpPort);
    const std::string answer = "{\"class\":\"VERSION\"}\n";
    ASSERT_EQ(::sendto(receiver->Fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from),
              ssize_t(answer.size()));
    std::string device;
    QSocketNotifier readable(pty.Master(), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(pty.Master(), buf, sizeof buf);
        if (n > 0)
            device.append(buf, std::size_t(n));
    });
    ASSERT_TRUE(RunLoopUntil([&] { return device.size() >= answer.size(); })) << device;
    EXPECT_EQ(device, answer);
    EXPECT_TRUE(errors_.empty()) << errors_[0];
}
