// The bridge end to end: bytes into a pseudo-terminal, datagrams out at a peer namespace.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSocketNotifier>
#include <QTest>
#include <arpa/inet.h>

#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <thread>

#include "app/JvIPAddress.h"
#include "app/JvSpinEdit.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "tests/app/BridgeFixture.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "udp/SocketLayer.h"
#include "udp/UdpSockUtil.h"

namespace {
constexpr std::uint16_t TargetPort = 40000;

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

// Writes all bytes, each wait for room bounded, so a stalled reader cannot hang the test.
void WriteBounded(int fd, const std::string& bytes)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        pollfd room{fd, POLLOUT, 0};
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || ::poll(&room, 1, 10000) <= 0)
            break;
    }
    fcntl(fd, F_SETFL, flags);
}
}  // namespace

using Bridge = BridgeFixture;

TEST_F(Bridge, EachChunkArrivesAsOneDatagramFromTheTargetPort)
{
    auto b = SwitchedOnBridge(TargetPort);
    ASSERT_TRUE(b);
    PtyPair& pty = b->pty;
    UdpReceiver& receiver = *b->receiver;
    EXPECT_EQ(b->Form().TestParts().aktiv_chk->text(), "Deaktivieren");

    std::string all;
    for (unsigned i = 0; i < 256; ++i)
        all += char(i);
    const std::string chunks[] = {"A", "hello, bridge", std::string("\0\r\n\x11\x13\xFF", 6), all.substr(0, 200),
                                  all.substr(200)};
    for (const std::string& chunk : chunks) {
        pty.Write(chunk);
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(AwaitDatagram(receiver, got, &from));
        EXPECT_EQ(got, chunk);
        EXPECT_EQ(ntohs(from.sin_port), TargetPort);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        EXPECT_EQ(address, peer_->LocalAddress());
    }

    // Larger writes may be counted in pieces; every byte still arrives, in order, in datagrams of at most 2047.
    // The writer blocks while the terminal's buffer is full, so it runs beside the window's loop.
    const std::string stream = Pattern(100000, 3);
    std::thread writer([&] { WriteBounded(pty.Master(), stream); });
    std::string received;
    while (received.size() < stream.size()) {
        std::string got;
        if (!AwaitDatagram(receiver, got)) {
            ADD_FAILURE() << "only " << received.size() << " bytes arrived";
            break;
        }
        EXPECT_LE(got.size(), 2047u);
        EXPECT_FALSE(got.empty());
        received += got;
    }
    writer.join();
    EXPECT_EQ(received, stream);
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
}

TEST_F(Bridge, AChunkLargerThanTheBufferGoesOutInPiecesOf2047)
{
    FakeCommDevices devices;
    devices.OfferWaitHandle(false);  // no wait handle for the main loop: the event thread hands over
    FormHarness h;
    TForm1& f = h.Open();
    f.TestParts().cp->SetDeviceFactory(&devices);
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, "fake", peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(f.TestParts().udp->Active()) << h.Errors().LastText();

    // 7000 is more than one read of the handler takes at once.
    const struct {
        std::size_t size;
        std::vector<std::size_t> datagrams;
    } cases[] = {{5000, {2047, 2047, 906}}, {7000, {2047, 2047, 2047, 859}}};
    for (const auto& c : cases) {
        const std::string chunk = Pattern(c.size, 11);
        devices.InjectBytes(chunk);  // one event, all of it waiting
        std::string received;
        for (std::size_t expected : c.datagrams) {
            std::string got;
            ASSERT_TRUE(AwaitDatagram(*receiver, got)) << c.size;
            EXPECT_EQ(got.size(), expected) << c.size;
            received += got;
        }
        EXPECT_EQ(received, chunk) << c.size;
        EXPECT_EQ(devices.Waiting(), 0u) << c.size;
    }
    f.TestParts().aktiv_chk->click();
    EXPECT_FALSE(f.TestParts().cp->Connected());
}

TEST_F(Bridge, AChunkInHandOverWhenTheWindowIsDestroyedIsStillForwarded)
{
    FakeCommDevices devices;
    devices.OfferWaitHandle(false);  // no wait handle for the main loop: the event thread hands over
    FormHarness h;
    TForm1& f = h.Open();
    f.TestParts().cp->SetDeviceFactory(&devices);
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, "fake", peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(f.TestParts().udp->Active()) << h.Errors().LastText();

    devices.InjectBytes("late");
    ASSERT_TRUE(devices.AwaitFired(1));  // the event thread now hands the chunk to a loop that no longer runs
    h.Destroy();
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(receiver->Receive(got, &from, std::chrono::seconds(10)));
    EXPECT_EQ(got, "late");
}

TEST_F(Bridge, BroadcastGoesToTheWholeLinkAndEndsWhenSwitchedOffWhileRunning)
{
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort, true);
    ASSERT_TRUE(receiver);
    f.TestParts().asbroadcast_chk->click();
    // No such host: only a broadcast can reach the peer.
    SwitchOn(f, pty.SlavePath(), "10.201.0.99", QString::number(TargetPort));
    ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    TUdpSockUtil& udp = *f.TestParts().udp;

    for (const std::string chunk : {"first", "second"}) {
        pty.Write(chunk);
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*receiver, got));
        EXPECT_EQ(got, chunk);
        EXPECT_TRUE(udp.Broadcast());
        EXPECT_EQ(udp.RemoteAddress(), 0xFFFFFFFFu);
        EXPECT_EQ(udp.BroadcastSocket(), udp::INVALID_SOCKET);  // made, used and closed for one datagram
    }

    // Unticked while on: the target stays the broadcast address, the unicast socket is refused,
    // and that error ends forwarding without a word.
    f.TestParts().asbroadcast_chk->click();
    pty.Write("third");
    ASSERT_TRUE(RunLoopUntil([&] { return !udp.Broadcast(); }));
    ASSERT_TRUE(RunLoopUntil([&] { return !f.TestParts().cp->WatchingEvents(); }));
    ASSERT_TRUE(f.TestParts().cp->EventsEndedBy());
    try {
        std::rethrow_exception(f.TestParts().cp->EventsEndedBy());
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("SendTo"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(f.TestParts().cp->Connected());
    EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Deaktivieren");
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();

    // Off and on again takes the target from the address edit anew.
    f.TestParts().aktiv_chk->click();
    f.TestParts().asbroadcast_chk->click();
    f.TestParts().aktiv_chk->click();
    ASSERT_TRUE(f.TestParts().cp->WatchingEvents());
    pty.Write("fourth");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "fourth");
}

TEST_F(Bridge, ATakenUdpPortShowsTheBindErrorWithThePortOpen)
{
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    auto taken = UdpReceiver::Open("0.0.0.0", TargetPort);
    ASSERT_TRUE(taken);
    SwitchOn(f, pty.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    const std::string text = h.Errors().LastText();
    EXPECT_NE(text.find("(10048), bei API 'Bind'"), std::string::npos) << text;
    EXPECT_TRUE(f.TestParts().aktiv_chk->isChecked());
    EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Deaktivieren");
    EXPECT_TRUE(f.TestParts().cp->Connected());
    EXPECT_FALSE(f.TestParts().udp->Active());
}

TEST_F(Bridge, ThePortFieldDecidesTheUdpPortWhateverItHolds)
{
    struct Case {
        const char* typed;
        std::uint16_t port;       // 0: switching on fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {"", 12345, ""},
        {"99999", 65000, ""},
        {"7x", 7, ""},
        {"0", 0, "UDP-Listen mit Port 0 nicht unterstützt!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        f.TestParts().RemotePort->SetText(QString());
        auto receiver = c.port ? PeerReceiver(c.port) : nullptr;
        f.TestParts().cp->SetPort(pty.SlavePath());
        f.TestParts().remotehost->SetText(QString::fromStdString(peer_->PeerAddress()));
        QTest::keyClicks(f.TestParts().RemotePort, QString::fromUtf8(c.typed));
        f.TestParts().aktiv_chk->click();
        EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Deaktivieren");
        if (!c.port) {
            EXPECT_EQ(h.Errors().LastText(), c.error);
            EXPECT_FALSE(f.TestParts().udp->Active());
            continue;
        }
        ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
        EXPECT_EQ(f.TestParts().udp->RemotePort(), c.port);
        EXPECT_EQ(f.TestParts().udp->LocalPort(), c.port);
        pty.Write("x");
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(receiver && AwaitDatagram(*receiver, got, &from));
        EXPECT_EQ(got, "x");
        EXPECT_EQ(ntohs(from.sin_port), c.port);
    }
}

TEST_F(Bridge, CaptionsFollowThePortWhenTheSelectorChangesIt)
{
    PtyPair first, second;
    FormHarness h({first.SlavePath(), second.SlavePath(), "/dev/brixel-no-such-port"});
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, first.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();

    std::vector<QString> captions;
    TComPort& cp = *f.TestParts().cp;
    const TNotifyEvent opened = cp.OnAfterOpen(), closed = cp.OnAfterClose();
    cp.SetOnAfterOpen([&](TObject* s) { opened(s), captions.push_back(f.TestParts().aktiv_chk->text()); });
    cp.SetOnAfterClose([&](TObject* s) { closed(s), captions.push_back(f.TestParts().aktiv_chk->text()); });
    TComComboBox& box = *f.TestParts().port_box;
    const auto choose = [&box](const std::string& name) {
        const int index = box.findText(QString::fromStdString(name));
        ASSERT_GE(index, 0) << name;
        box.setCurrentIndex(index);
        emit box.activated(index);
    };

    choose(second.SlavePath());
    EXPECT_EQ(captions, (std::vector<QString>{"Aktivieren", "Deaktivieren"}));
    EXPECT_EQ(cp.Port(), second.SlavePath());
    second.Write("via second");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "via second");

    captions.clear();
    choose("/dev/brixel-no-such-port");
    EXPECT_EQ(captions, (std::vector<QString>{"Aktivieren"}));
    EXPECT_EQ(h.Errors().LastText(), "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(cp.Connected());
    EXPECT_TRUE(f.TestParts().aktiv_chk->isChecked());
    EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Aktivieren");
}

namespace {
// Refuses the first sends as a full socket queue does, then lets them through.
class FullQueueOnce : public udp::SocketLayer {
public:
    explicit FullQueueOnce(int refusals) : refusals_(refusals), previous_(udp::SetSockets(this)) {}
    ~FullQueueOnce() override { udp::SetSockets(previous_); }
    int SendTo(udp::TSocket s, const void* buf, int len, int flags, const udp::TSockAddrIn* to, int toLen) override
    {
        if (refusals_ > 0) {
            --refusals_;
            udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
            return udp::SOCKET_ERROR;
        }
        return previous_->SendTo(s, buf, len, flags, to, toLen);
    }
    int WaitWritable(udp::TSocket s, int timeoutMs) override
    {
        ++waits;
        return previous_->WaitWritable(s, timeoutMs);
    }
    int waits = 0;

private:
    int refusals_;
    udp::SocketLayer* previous_;
};
}  // namespace

TEST_F(Bridge, ASendRefusedByAFullQueueWaitsForRoomInsteadOfDropping)
{
    auto b = SwitchedOnBridge(TargetPort);
    ASSERT_TRUE(b);

    FullQueueOnce layer(2);
    b->pty.Write("not lost");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*b->receiver, got));
    EXPECT_EQ(got, "not lost");
    EXPECT_EQ(layer.waits, 2);
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
}
