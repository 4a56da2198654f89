// The bridge end to end: bytes into a pseudo-terminal, datagrams out at a peer namespace.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <arpa/inet.h>

#include <fstream>
#include <iostream>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "app/bridge/Forwarder.h"
#include "app/bridge/Traffic.h"
#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "tests/app/BridgeFixture.h"
#include "tests/app/FormHarness.h"
#include "tests/app/ReplugWorld.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"
#include "tests/udp/UdpTestSupport.h"
#include "udp/AsyncSelect.h"
#include "udp/SocketLayer.h"
#include "udp/UdpSockUtil.h"

namespace {
// Serves as the peer's receiving port and, for unicast, as the port the bridge sends from. That is
// why one test can provoke a bind failure simply by holding this number on the local side first.
constexpr std::uint16_t TargetPort = 40000;

// Since 7 is odd, the bytes run through all 256 values before repeating. A 2047-byte datagram is
// one short of a multiple of 256, so neighbouring datagrams start 7 apart: with seed 11 the first
// starts at 11 and the second at 4. Swapped datagrams therefore show up in a plain string
// comparison.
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
    // The descriptor belongs to the caller, so its flags are kept and put back at the end. Without
    // O_NONBLOCK a full terminal buffer would block inside write() and the time limit of the poll
    // below would never come into play.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the rest, so the offset moves by what was really taken and
        // the next round goes on from there.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        // A full buffer or an interrupted call leads to a wait of up to 10 seconds for room;
        // another error or a timeout ends the loop with the rest unwritten. Nothing is returned
        // about it, so a caller notices by the bytes missing at the receiver.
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
    EXPECT_EQ(TestParts(b->Form()).aktiv_chk->text(), "Deaktivieren");
    EXPECT_TRUE(TestParts(b->Form()).forwarder->Threaded()) << "a terminal is read by a thread of its own";

    std::string all;
    for (unsigned i = 0; i < 256; ++i)
        all += char(i);
    // The explicit length 6 keeps the leading NUL, at which a plain C string would end. CR, LF,
    // 0x11 and 0x13 are characters a terminal outside raw mode may translate or take as flow
    // control. The last two chunks split all 256 byte values into 200 and 56.
    const std::string chunks[] = {"A", "hello, bridge", std::string("\0\r\n\x11\x13\xFF", 6), all.substr(0, 200),
                                  all.substr(200)};
    for (const std::string& chunk : chunks) {
        // The next chunk is written only after the datagram of this one has arrived, so two chunks
        // cannot be read together and leave as one datagram.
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
    // The thread uses pty and stream by reference, so it has to be joined before either goes out
    // of scope.
    std::thread writer([&] { WriteBounded(pty.Master(), stream); });
    std::string received;
    while (received.size() < stream.size()) {
        std::string got;
        if (!AwaitDatagram(receiver, got)) {
            // ADD_FAILURE with a break, not an ASSERT: an ASSERT would return from the test with
            // the thread still joinable, and destroying such a std::thread terminates the whole
            // program.
            ADD_FAILURE() << "only " << received.size() << " bytes arrived";
            break;
        }
        // Only the bounds are checked, because where the stream is cut depends on how much each
        // read finds. 100000 bytes need at least 49 datagrams, as 48 full ones carry 98256.
        EXPECT_LE(got.size(), 2047u);
        EXPECT_FALSE(got.empty());
        received += got;
    }
    writer.join();
    EXPECT_EQ(received, stream);
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
}

TEST_F(Bridge, WhatOneEventFindsGoesOutInDatagramsCutAt2047SeveralToASend)
{
    auto b = SwitchedOnFakeBridge(TargetPort, false);  // the event thread hands over
    ASSERT_TRUE(b);
    FakeCommDevices& devices = b->devices;
    TForm1& f = b->Form();
    UdpReceiver* receiver = b->receiver.get();
    const int big = 64 << 20;
    // A whole chunk can be on its way before the loop below takes its first datagram, and UDP
    // drops what does not fit the receive buffer. The FORCE variant may go beyond the system's
    // limit but needs CAP_NET_ADMIN.
    setsockopt(receiver->Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    constexpr std::size_t kFull = Forwarder::DatagramLimit;
    constexpr std::size_t kBatch = Forwarder::BatchDatagrams * kFull;
    EXPECT_FALSE(TestParts(f).forwarder->Threaded()) << "the fake cannot sleep in a read: the chunk event forwards";

    // All of it waiting at one event: full datagrams, the last one of a batch shorter; a
    // batch full on a boundary, and what follows it a batch of its own.
    const std::size_t sizes[] = {1, 2046, kFull, kFull + 1, 5000, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch + 3000};
    // Where a 2047-byte datagram fits one frame the kernel cuts a send of several; else one
    // call sends them all the same. (A refusal is remembered until a route look some sends
    // later: the larger MTU comes first.)
    for (int mtu : {9000, 1500}) {
        std::string why;
        ASSERT_TRUE(peer_->SetMtu(mtu, &why)) << why;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "MTU " << mtu << ", " << size << " bytes");
            // Made anew for each size, so the counts read below belong to this chunk alone.
            RecordingLayer layer;
            const std::string chunk = Pattern(size, 11);
            devices.InjectBytes(chunk);
            std::string received;
            std::size_t datagrams = 0;
            for (std::size_t at = 0; at < chunk.size();) {
                std::string got;
                ASSERT_TRUE(AwaitDatagram(*receiver, got)) << "at " << at;
                // The expected length restarts at each batch. For kBatch + 1 bytes, at == kBatch
                // gives inBatch 0 and rest 1, so a one-byte datagram is due; for kBatch - 1 the
                // last datagram has a rest of 2046. In between, rest exceeds kFull and a full
                // datagram is expected.
                const std::size_t inBatch = at % kBatch;
                const std::size_t rest = std::min(kBatch - inBatch, chunk.size() - at);
                EXPECT_EQ(got.size(), std::min(kFull, rest)) << "at " << at;
                received += got;
                at += got.size();
                ++datagrams;
            }
            EXPECT_EQ(received, chunk);
            EXPECT_EQ(devices.Waiting(), 0u);
            std::string extra;
            // The chunk has been received in full by now, so a zero timeout is enough to show that
            // no surplus or empty datagram is queued behind it.
            EXPECT_FALSE(receiver->Receive(extra, nullptr, std::chrono::milliseconds(0)));

            const int segmented = layer.Count("SendToSegmented");
            // With the small MTU a segmented call is an attempt that gets refused, and its
            // datagrams then leave through SendToBatch. Counting it would count the same data
            // twice, so segmented calls are added only at MTU 9000, where they do the sending.
            const int sends = layer.Count("SendToBatch") + (mtu == 9000 ? segmented : 0);
            EXPECT_EQ(layer.Count("SendTo"), 0);
            EXPECT_LE(std::size_t(sends), datagrams);
            if (size <= kFull || size == kBatch) {
                EXPECT_EQ(sends, 1) << "a batch of one datagram, or a full batch, goes in one send";
            }
            if (mtu == 9000) {
                // The batch calls carried single datagrams only: every run went segmented.
                for (int n : layer.batchCounts)
                    EXPECT_EQ(n, 1);
            } else {
                // One attempt per chunk is allowed for, because the remembered refusal lapses at a
                // route look and the segmented send is then tried once more.
                EXPECT_LE(segmented, 1) << "the refusal was not remembered";
            }
        }
    }
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
    TestParts(f).aktiv_chk->click();
    EXPECT_FALSE(TestParts(f).cp->Connected());
}

TEST_F(Bridge, AChunkInHandOverWhenTheWindowIsDestroyedIsStillForwarded)
{
    auto b = SwitchedOnFakeBridge(TargetPort, false);  // the event thread hands over
    ASSERT_TRUE(b);
    b->devices.InjectBytes("late");
    ASSERT_TRUE(b->devices.AwaitFired(1));  // the event thread now hands the chunk to a loop that no longer runs
    // The loop is not run between the injection and this call, so the chunk is still in the event
    // thread's hands when the window goes. Its datagram shows that the teardown lets the hand-over
    // finish instead of dropping it.
    b->harness.Destroy();
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(b->receiver->Receive(got, &from, std::chrono::seconds(10)));
    EXPECT_EQ(got, "late");
}

TEST_F(Bridge, BroadcastGoesToTheWholeLinkAndUntickedWhileOnTheSwitchOnTargetAgain)
{
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort, true);
    ASSERT_TRUE(receiver);
    TestParts(f).asbroadcast_chk->click();
    SwitchOn(f, pty.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    TUdpSockUtil& udp = *TestParts(f).udp;
    std::uint32_t peer = 0;
    // inet_pton yields network byte order, and the result is compared directly with
    // RemoteAddress(), so both have to be in that order. The broadcast value 0xFFFFFFFF reads the
    // same either way.
    ASSERT_EQ(inet_pton(AF_INET, peer_->PeerAddress().c_str(), &peer), 1);

    // Broadcast leaves from a socket of its own, made, used and closed for one datagram;
    // unicast from the target port. Unticking while on goes back to the switch-on target.
    const struct {
        const char* chunk;
        bool broadcast;
    } steps[] = {{"first", true}, {"second", true}, {"third", false}, {"fourth", false}, {"fifth", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.chunk);
        // A click toggles, so it is made only where the box differs from the step: at "third" and
        // "fifth", the box having been ticked before the switch-on.
        if (TestParts(f).asbroadcast_chk->isChecked() != step.broadcast)
            TestParts(f).asbroadcast_chk->click();
        pty.Write(step.chunk);
        std::string got;
        sockaddr_in from{};
        ASSERT_TRUE(AwaitDatagram(*receiver, got, &from));
        EXPECT_EQ(got, step.chunk);
        EXPECT_EQ(udp.Broadcast(), step.broadcast);
        EXPECT_EQ(udp.RemoteAddress(), step.broadcast ? 0xFFFFFFFFu : peer);
        // Two truth values are compared: the sender's port must equal TargetPort exactly when the
        // step is unicast. The broadcast socket's port is picked by the system, so no number can
        // be expected for it.
        EXPECT_EQ(ntohs(from.sin_port) == TargetPort, !step.broadcast) << ntohs(from.sin_port);
        EXPECT_EQ(udp.BroadcastSocket(), udp::INVALID_SOCKET);
    }
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
}

TEST_F(Bridge, ATargetNoDatagramCanReachIsRefusedAtSwitchOnBeforeThePortOpens)
{
    for (const char* target : {"0.0.0.0", "255.255.255.255"}) {
        SCOPED_TRACE(target);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        auto receiver = PeerReceiver(TargetPort, true);
        ASSERT_TRUE(receiver);
        // Counts OnBeforeOpen events. A final state of "closed" could also come from a port that
        // was opened and closed again; a count of zero shows that the refusal came before any
        // opening.
        int opens = 0;
        TestParts(f).cp->SetOnBeforeOpen([&](TObject*) { ++opens; });
        std::vector<bool> tickedWhileShown;
        // The box is sampled while the message is up, since its state afterwards would not tell
        // when the tick was taken back. Comparing with a vector of one false also checks that a
        // message was shown exactly once.
        h.Errors().WhileShown([&](const ShownError&) { tickedWhileShown.push_back(TestParts(f).aktiv_chk->isChecked()); });
        SwitchOn(f, pty.SlavePath(), target, QString::number(TargetPort));
        EXPECT_EQ(tickedWhileShown, std::vector<bool>{false});  // the box says off while the refusal is up
        ASSERT_EQ(h.Errors().Shown().size(), 1u);
        EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
        EXPECT_EQ(h.Errors().LastText(), "Windows-Socket-Fehler: Cannot assign requested address (10049), bei API 'SendTo'");
        EXPECT_FALSE(h.Errors().Shown()[0].hint.empty()) << "what to do is said";
        EXPECT_FALSE(TestParts(f).aktiv_chk->isChecked());
        EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Aktivieren");
        EXPECT_EQ(opens, 0);
        EXPECT_FALSE(TestParts(f).udp->Active());

        // With "Als Broadcast" the same target is fine.
        TestParts(f).asbroadcast_chk->click();
        TestParts(f).aktiv_chk->click();
        ASSERT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren") << h.Errors().LastText();
        pty.Write("sent");
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*receiver, got));
        EXPECT_EQ(got, "sent");
        EXPECT_EQ(h.Errors().Shown().size(), 1u);
        TestParts(f).aktiv_chk->click();
    }
}

TEST_F(Bridge, ATakenUdpPortEndsTheSwitchOnWithThePortClosedAgain)
{
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    // Bound to every local address, this socket collides with the bridge's own bind to the same
    // port. The target here is the peer, so the holder of the port is not the receiver the
    // datagrams are meant for.
    auto taken = UdpReceiver::Open("0.0.0.0", TargetPort);
    ASSERT_TRUE(taken);
    std::vector<bool> tickedWhileShown;
    h.Errors().WhileShown([&](const ShownError&) { tickedWhileShown.push_back(TestParts(f).aktiv_chk->isChecked()); });
    SwitchOn(f, pty.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
    EXPECT_EQ(tickedWhileShown, std::vector<bool>{false});  // the box says off while the refusal is up
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    const std::string text = h.Errors().LastText();
    EXPECT_NE(text.find("(10048), bei API 'Bind'"), std::string::npos) << text;
    EXPECT_FALSE(TestParts(f).aktiv_chk->isChecked());
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Aktivieren");
    EXPECT_FALSE(TestParts(f).cp->Connected());
    EXPECT_FALSE(TestParts(f).udp->Active());

    // Freed: the next tick switches on.
    taken.reset();
    TestParts(f).aktiv_chk->click();
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren") << h.Errors().LastText();
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}

// A receiver on this machine holds the target's port: the window switches on beside it and
// sends from a port the system picks, showing nothing new.
TEST_F(Bridge, AReceiverOnThisMachineBoundFirstGetsTheDatagramsFromAPortTheSystemPicks)
{
    PtyPair pty;
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = UdpReceiver::Open(peer_->LocalAddress(), TargetPort);
    ASSERT_TRUE(receiver);
    // The target is this side's own address, so the socket holding the port is the very receiver
    // meant. With the peer as target, the taken port in the test before this one ended the
    // switch-on with 10048.
    SwitchOn(f, pty.SlavePath(), peer_->LocalAddress(), QString::number(TargetPort));
    ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
    EXPECT_EQ(f.windowTitle(), "Brixel");
    pty.Write("$GPRMC\r\n");
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(AwaitDatagram(*receiver, got, &from));
    EXPECT_EQ(got, "$GPRMC\r\n");
    EXPECT_NE(ntohs(from.sin_port), TargetPort);
    // LocalPort() reads 0, which in a bind asks the system to choose; the port really used is seen
    // only in the sender address of the datagram.
    EXPECT_EQ(TestParts(f).udp->LocalPort(), 0);
}

TEST_F(Bridge, ThePortFieldDecidesTheUdpPortWhateverItHolds)
{
    struct Case {
        const char* typed;
        std::uint16_t port;
    };
    // An empty field falls back to 12345, a number too large is brought down to 65000, and the
    // letter in "7x" is not taken up. Ports 1 and 7 lie below 1024, where Linux by default lets
    // only a privileged process bind, and the bridge binds the same number locally.
    const Case cases[] = {
        {"", 12345},
        {"99999", 65000},
        {"7x", 7},
        {"0", 1},  // below the field's limit: brought up to it, used and shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        // Emptied first, so that the typed characters do not join a number already in the field.
        // For the empty case this is the whole input.
        TestParts(f).RemotePort->SetText(QString());
        auto receiver = PeerReceiver(c.port);
        TestParts(f).cp->SetPort(pty.SlavePath());
        TestParts(f).remotehost->SetText(QString::fromStdString(peer_->PeerAddress()));
        // The text goes in key by key, so the field's own handling of each character takes part in
        // the result.
        QTest::keyClicks(TestParts(f).RemotePort, QString::fromUtf8(c.typed));
        TestParts(f).aktiv_chk->click();
        EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
        // What is used is what the field shows and what is saved.
        EXPECT_EQ(TestParts(f).RemotePort->Text(), QString::number(c.port));
        EXPECT_EQ(TestParts(f).RemotePort->Value(), c.port);
        ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
        EXPECT_EQ(TestParts(f).udp->RemotePort(), c.port);
        EXPECT_EQ(TestParts(f).udp->LocalPort(), c.port);
        pty.Write("x");
        std::string got;
        sockaddr_in from{};
        // PeerReceiver's result is first tested here, ahead of its use, so a receiver that could
        // not be opened fails the case instead of being dereferenced.
        ASSERT_TRUE(receiver && AwaitDatagram(*receiver, got, &from));
        EXPECT_EQ(got, "x");
        EXPECT_EQ(ntohs(from.sin_port), c.port);
    }
}

TEST_F(Bridge, CaptionsFollowThePortWhenTheSelectorChangesIt)
{
    // The third terminal is left out of the list handed to the harness, so it can be reached only
    // by typing its path.
    PtyPair first, second, unlisted;
    FormHarness h({first.SlavePath(), second.SlavePath(), "/dev/brixel-no-such-port"});
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, first.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();

    std::vector<QString> captions;
    TComPort& cp = *TestParts(f).cp;
    // The form's own handlers are copied and called first by the wrappers, so each recorded
    // caption is the one the form leaves after the event. Replacing them without the call would
    // cut the form off from its port's events.
    const TNotifyEvent opened = cp.OnAfterOpen(), closed = cp.OnAfterClose();
    cp.SetOnAfterOpen([&](TObject* s) { opened(s), captions.push_back(TestParts(f).aktiv_chk->text()); });
    cp.SetOnAfterClose([&](TObject* s) { closed(s), captions.push_back(TestParts(f).aktiv_chk->text()); });
    TComComboBox& box = *TestParts(f).port_box;
    const auto choose = [&box](const std::string& name) {
        const int index = box.findText(QString::fromStdString(name));
        // Within a lambda an ASSERT returns from the lambda alone. The test goes on after a
        // missing entry, and the caption check behind the call then fails as well.
        ASSERT_GE(index, 0) << name;
        box.setCurrentIndex(index);
        // In Qt setCurrentIndex() does not emit activated(), which is kept for a choice by the
        // user, so the signal is emitted by hand to act as a real selection.
        emit box.activated(index);
    };

    choose(second.SlavePath());
    // Changing the port of a running bridge closes the old one and opens the new one, hence two
    // captions in this order. Where the new port cannot be opened, as further down, only the one
    // from closing is recorded.
    EXPECT_EQ(captions, (std::vector<QString>{"Aktivieren", "Deaktivieren"}));
    EXPECT_EQ(cp.Port(), second.SlavePath());
    second.Write("via second");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "via second");

    // A path the list lacks, typed and taken with Return.
    captions.clear();
    QApplication::setActiveWindow(&f);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    box.setFocus();
    // With everything selected, the first key replaces the old path instead of adding to it.
    box.lineEdit()->selectAll();
    QTest::keyClicks(&box, QString::fromStdString(unlisted.SlavePath()));
    // Typing alone must not touch the open port, or each half-typed path would be tried; Return is
    // what takes the text over.
    EXPECT_EQ(cp.Port(), second.SlavePath());
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_EQ(captions, (std::vector<QString>{"Aktivieren", "Deaktivieren"}));
    EXPECT_EQ(cp.Port(), unlisted.SlavePath());
    EXPECT_EQ(box.Text(), unlisted.SlavePath());
    unlisted.Write("via a typed path");
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "via a typed path");

    captions.clear();
    choose("/dev/brixel-no-such-port");
    EXPECT_EQ(captions, (std::vector<QString>{"Aktivieren"}));
    EXPECT_EQ(h.Errors().LastText(), "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(cp.Connected());
    // Ticked box and "Aktivieren" together are the waiting state: the user still wants forwarding,
    // but no port is open. A bridge that is off has the box unticked.
    EXPECT_TRUE(TestParts(f).aktiv_chk->isChecked());
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Aktivieren");
    ASSERT_TRUE(RunLoopUntil([&] { return f.windowTitle().contains(QStringLiteral("wartet")); }));
    EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Brixel \u2013 wartet auf /dev/brixel-no-such-port"));

    // The next path typed opens: the bridge waited, it did not die.
    const std::size_t shown = h.Errors().Shown().size();
    box.setFocus();
    box.lineEdit()->selectAll();
    QTest::keyClicks(&box, QString::fromStdString(second.SlavePath()));
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_TRUE(cp.Connected());
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
    EXPECT_EQ(f.windowTitle(), "Brixel");
    EXPECT_EQ(h.Errors().Shown().size(), shown);
    second.Write("after a typo");
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "after a typo");
    cp.SetOnAfterOpen(opened);  // the window outlives `captions`
    cp.SetOnAfterClose(closed);
}

TEST_F(Bridge, ADeviceMissingAtSwitchOnIsOpenedWhenItIsPluggedIn)
{
    QTemporaryDir dir;
    const std::string link = dir.filePath(QStringLiteral("usb-gps-if00")).toStdString();
    FormHarness h;
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, link, peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_EQ(h.Errors().Shown().size(), 1u);  // told once
    EXPECT_EQ(h.Errors().LastText(), "Unable to open com port (win error code: 2)");
    EXPECT_TRUE(TestParts(f).aktiv_chk->isChecked());
    EXPECT_EQ(f.windowTitle(), QString::fromStdString("Brixel \u2013 wartet auf " + link));

    PtyPair pty;
    // The link makes the missing path exist. Nothing is clicked from here on, so the connection
    // can come only from the bridge's own watching for the path.
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return TestParts(f).cp->Connected(); }));
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
    EXPECT_EQ(f.windowTitle(), "Brixel");
    pty.Write("plugged in");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*receiver, got));
    EXPECT_EQ(got, "plugged in");
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}

namespace {
// Refuses every send as a full socket queue does while `full` is set; the test itself
// then tells of room, as the kernel would.
class FullQueue : public udp::SocketLayer {
public:
    // SetSockets returns the layer in force until now; it is kept for forwarding and put back by
    // the destructor. Such objects must therefore go in reverse order of their making, which local
    // variables do.
    FullQueue() : previous_(udp::SetSockets(this)) {}
    ~FullQueue() override { udp::SetSockets(previous_); }
    int SendTo(udp::TSocket s, const void* buf, int len, int flags, const udp::TSockAddrIn* to, int toLen) override
    {
        if (full)
            return Refuse();
        return previous_->SendTo(s, buf, len, flags, to, toLen);
    }
    int SendToBatch(udp::TSocket s, const udp::TUdpDatagram* datagrams, int count, int flags,
                    const udp::TSockAddrIn* to, int toLen) override
    {
        if (full)
            return Refuse();
        return previous_->SendToBatch(s, datagrams, count, flags, to, toLen);
    }
    // Starts as true, so sends are refused from the moment the object exists until the test clears
    // it.
    bool full = true;
    // Lets a test wait for a further attempt to send: it keeps the value and runs the loop until
    // the count exceeds it.
    int refused = 0;

private:
    // The error code is set before the failure is returned, because the caller learns the reason
    // from it: WSAEWOULDBLOCK means "try again later", not a broken socket.
    int Refuse()
    {
        ++refused;
        udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
        return udp::SOCKET_ERROR;
    }
    udp::SocketLayer* previous_;
};
}  // namespace

TEST_F(Bridge, AFullSocketQueueHoldsTheDatagramAndPausesReadingUntilThereIsRoom)
{
    auto b = SwitchedOnFakeBridge(TargetPort);
    ASSERT_TRUE(b);
    FakeCommDevices& devices = b->devices;
    TForm1& f = b->Form();
    TUdpSockUtil& udp = *TestParts(f).udp;

    // Installed after the switch-on, which thus ran on the ordinary layer; only the forwarding
    // below meets the full queue.
    FullQueue queue;
    devices.InjectBytes("first");
    ASSERT_TRUE(RunLoopUntil([&] { return queue.refused > 0; }));
    EXPECT_TRUE(TestParts(f).forwarder->WaitingForRoom());
    // Bytes arriving meanwhile stay in the device; their event only tries the held datagram again.
    const int refused = queue.refused;
    devices.InjectBytes("second");
    ASSERT_TRUE(RunLoopUntil([&] { return queue.refused > refused; }));
    // The 6 bytes are "second", still unread. Were reading not paused, they would have been taken
    // from the device with no place to go while "first" is held.
    EXPECT_EQ(devices.Waiting(), 6u);
    EXPECT_TRUE(LoopResponds(std::chrono::milliseconds(100)));

    // The flag is cleared before room is announced. In the other order the retry set off by the
    // notice would be refused again, with no further notice to follow.
    queue.full = false;
    udp::detail::SendWouldBlock(udp.ListenSocket());
    for (const char* chunk : {"first", "second"}) {
        std::string got;
        ASSERT_TRUE(AwaitDatagram(*b->receiver, got)) << chunk;
        EXPECT_EQ(got, chunk);
    }
    EXPECT_EQ(devices.Waiting(), 0u);
    EXPECT_FALSE(TestParts(f).forwarder->WaitingForRoom());
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();

    // One more chunk after the pause shows that reading by events has resumed, and was not merely
    // carried on once to empty the device.
    devices.InjectBytes("third");
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*b->receiver, got));
    EXPECT_EQ(got, "third");
}

TEST_F(Bridge, AReadThatFailsWhenRoomComesIsTheDevicesLossNotABox)
{
    auto b = SwitchedOnFakeBridge(TargetPort);
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    TUdpSockUtil& udp = *TestParts(f).udp;
    FullQueue queue;
    b->devices.InjectBytes("first");
    ASSERT_TRUE(RunLoopUntil([&] { return queue.refused > 0; }));
    const int refused = queue.refused;
    b->devices.InjectBytes("second");
    ASSERT_TRUE(RunLoopUntil([&] { return queue.refused > refused; }));

    // The device went while reading was paused: its read fails once there is room.
    b->devices.Fail("ReadFile", 1, EIO);
    queue.full = false;
    udp::detail::SendWouldBlock(udp.ListenSocket());
    std::string got;
    ASSERT_TRUE(AwaitDatagram(*b->receiver, got));
    EXPECT_EQ(got, "first");
    // The port closes but the tick stays: a lost device puts the bridge into waiting, without a
    // message and without switching it off.
    EXPECT_TRUE(RunLoopUntil([&] { return !TestParts(f).cp->Connected(); }));
    EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Aktivieren");
    EXPECT_TRUE(TestParts(f).aktiv_chk->isChecked());
    EXPECT_TRUE(b->harness.Errors().Shown().empty()) << b->harness.Errors().LastText();
}

TEST_F(Bridge, TheTrafficTooltipShowsThisRunsCountsAndFollowsThemWhileShown)
{
    auto b = SwitchedOnBridge(TargetPort);
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    QCheckBox* aktiv = TestParts(f).aktiv_chk;
    // Adds up datagrams until the wanted number of bytes is there, because one write may arrive in
    // several. A timeout ends the loop early, and a total over the mark is a failure too.
    const auto received = [&](std::size_t bytes) {
        std::size_t got = 0;
        std::string chunk;
        while (got < bytes && AwaitDatagram(*b->receiver, chunk))
            got += chunk.size();
        return got == bytes;
    };
    b->pty.Write(Pattern(500, 1));
    ASSERT_TRUE(received(500));
    ASSERT_TRUE(RunLoopUntil([&] { return aktiv->toolTip().startsWith(QStringLiteral("500 B in 1 Datagramm")); }))
        << aktiv->toolTip().toStdString();

    // A new run starts from nothing.
    aktiv->click();
    aktiv->click();
    ASSERT_EQ(aktiv->text(), "Deaktivieren") << b->harness.Errors().LastText();
    EXPECT_EQ(aktiv->toolTip(), QString::fromUtf8(TrafficLineGerman({})));

    // Shown as the mouse rests on the box, it follows the counts.
    const QPoint inside = aktiv->rect().center();
    // The event a resting mouse would cause is sent directly, so the test does not depend on a
    // real pointer or on the tooltip delay.
    QHelpEvent rest(QEvent::ToolTip, inside, aktiv->mapToGlobal(inside));
    QApplication::sendEvent(aktiv, &rest);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), aktiv->toolTip());
    b->pty.Write(Pattern(500, 2));
    ASSERT_TRUE(received(500));
    b->pty.Write(Pattern(2900, 3));
    ASSERT_TRUE(received(2900));
    // 500 + 2900 = 3400 bytes, shown in thousands with a German comma. Had the first run's 500
    // bytes been kept, it would read 3,9 kB. The datagram count is left open, as it depends on how
    // the reads fall.
    EXPECT_TRUE(RunLoopUntil([&] { return QToolTip::text().startsWith(QStringLiteral("3,4 kB in ")); }))
        << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::isVisible());
    // The tooltip is shared by the whole application, so it is taken down here and not left to the
    // next test.
    QToolTip::hideText();
}

// A path that can never be a serial port, chosen while forwarding or ticked with: one box
// with its hint, and the bridge off rather than waiting for it.
TEST_F(Bridge, APathThatIsNoTerminalIsOneBoxWithItsHintAndNoWait)
{
    PtyPair pty;
    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("plain")).toStdString();
    std::ofstream(file) << "no terminal";
    const std::string folder = dir.path().toStdString();
    FormHarness h({pty.SlavePath(), "/dev/zero", file, folder});
    TForm1& f = h.Open();
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    TComComboBox& box = *TestParts(f).port_box;
    QCheckBox& tick = *TestParts(f).aktiv_chk;
    // Three ways of not being a terminal: a character device of another kind, a plain file and a
    // directory.
    for (const std::string& path : {std::string("/dev/zero"), file, folder}) {
        SCOPED_TRACE(path);
        const std::string hint = path + " ist kein serieller Port. Bitte einen Port aus der Liste wählen.";
        SwitchOn(f, pty.SlavePath(), peer_->PeerAddress(), QString::number(TargetPort));
        ASSERT_TRUE(TestParts(f).cp->Connected());
        // The harness gathers messages across the rounds, so each check is made against the count
        // taken just before its action.
        std::size_t shown = h.Errors().Shown().size();
        const int index = box.findText(QString::fromStdString(path));
        ASSERT_GE(index, 0);
        box.setCurrentIndex(index);
        emit box.activated(index);
        ASSERT_TRUE(RunLoopUntil([&] { return !tick.isChecked(); }, std::chrono::seconds(5)));
        // The loop gets another turn after the tick has gone, so that a second message or a late
        // change to waiting would be there before the counts are compared.
        ASSERT_TRUE(LoopResponds(std::chrono::seconds(5)));
        ASSERT_EQ(h.Errors().Shown().size(), shown + 1) << h.Errors().LastText();
        EXPECT_EQ(h.Errors().Shown().back().hint, hint);
        EXPECT_EQ(f.windowTitle(), "Brixel");
        EXPECT_EQ(tick.text(), "Aktivieren");

        // Ticked with it: the same box once, and off.
        shown = h.Errors().Shown().size();
        tick.click();
        ASSERT_TRUE(LoopResponds(std::chrono::seconds(5)));
        ASSERT_EQ(h.Errors().Shown().size(), shown + 1) << h.Errors().LastText();
        EXPECT_EQ(h.Errors().Shown().back().hint, hint);
        EXPECT_FALSE(tick.isChecked());
        EXPECT_FALSE(TestParts(f).cp->Connected());
        EXPECT_EQ(f.windowTitle(), "Brixel");
    }
}

// The fast replugs through the window: a link re-pointed to a new pseudo-terminal with gaps
// under half a millisecond, in any order. No box comes, the box stays ticked, and once the
// caption no longer says "wartet auf" every chunk written to the device the link names arrives.
TEST_F(Bridge, FastReplugsEndWithTheWindowForwardingFromTheDeviceTheLinkNamesWithoutABoxOrASwitchOff)
{
    const std::uint64_t seed = ReplugSeed();
    // Puts the seed into every failure message below, so that a failing order of replugs can be
    // run again.
    SCOPED_TRACE("BRIXEL_REPLUG_SEED=" + std::to_string(seed));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string link = dir.filePath(QStringLiteral("ttyREPLUG")).toStdString();
    ReplugWorld world(link, seed);
    FormHarness h;
    TForm1& f = h.Open();
    const TForm1Parts p = TestParts(f);
    auto receiver = PeerReceiver(TargetPort);
    ASSERT_TRUE(receiver);
    SwitchOn(f, link, peer_->PeerAddress(), QString::number(TargetPort));
    ASSERT_TRUE(p.cp->Connected()) << h.Errors().LastText();
    int offs = 0;
    // Adds 1 when the box turns to unticked and 0 when it turns to ticked. A brief switch-off that
    // is undone again is thus caught, which a look at the final state would miss.
    QObject::connect(p.aktiv_chk, &QCheckBox::toggled, [&](bool on) { offs += !on; });

    const QString waiting = QStringLiteral("wartet auf ") + QString::fromStdString(link);
    ReplugView view;
    // Title, tick and caption must agree before the window counts as forwarding; while one of them
    // lags behind, chunks are not yet owed.
    view.saysForwarding = [&] {
        return p.aktiv_chk->isChecked() && !f.windowTitle().contains(QStringLiteral("wartet auf")) &&
               p.aktiv_chk->text() == QStringLiteral("Deaktivieren");
    };
    // With the device present, the window's word is not enough: the device the link names now must
    // also be held open, which exposes a window still clinging to the previous one. With it
    // absent, the title has to name this very link.
    view.shows = [&](bool present) {
        if (present)
            return view.saysForwarding() && world.DeviceHeldElsewhere();
        return p.aktiv_chk->isChecked() && f.windowTitle().endsWith(waiting) &&
               p.aktiv_chk->text() == QStringLiteral("Aktivieren");
    };
    view.describe = [&] {
        return f.windowTitle().toStdString() + ", " + (p.aktiv_chk->isChecked() ? "ticked, " : "unticked, ") +
               p.aktiv_chk->text().toStdString() + ", the link's device " +
               (world.DeviceHeldElsewhere() ? "held" : "not held");
    };
    constexpr auto kMaxGap = std::chrono::microseconds(500);
    const int cycles = ReplugCycles(1000);
    for (const ReplugCase& c : ReplugCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t boxesBefore = h.Errors().Shown().size();
        offs = 0;
        // A case ends at its number of cycles or at the time limit, so a slow machine may run
        // fewer. The check for at least 100 keeps a nearly empty run from passing.
        const ReplugTally t = RunReplugs(world, c, cycles, std::chrono::seconds(25), kMaxGap, *receiver, view);
        const std::size_t boxes = h.Errors().Shown().size() - boxesBefore;
        std::cout << "window replugs " << c.name << ": " << t.cycles << " cycles, gaps 0-" << kMaxGap.count()
                  << " us, " << t.looks << " looks, seed " << seed << (world.PrivateDevices() ? ", own devpts" : ", system devpts") << ": " << boxes << " boxes, " << offs
                  << " self switch-offs, " << t.unmatched << " looks not showing the world, " << t.lost << " of "
                  << t.chunks << " chunks lost after the caption said forwarding\n";
        EXPECT_GE(t.cycles, 100) << "too few cycles ran within the time";
        EXPECT_EQ(boxes, 0u) << h.Errors().LastText();
        EXPECT_EQ(offs, 0);
        EXPECT_EQ(t.unmatched, 0) << "first at " << t.firstUnmatched;
        EXPECT_EQ(t.lost, 0);
        // A case that left the bridge off has already failed; ticking it again gives the next case
        // a running bridge, so its result is its own.
        if (!p.aktiv_chk->isChecked())
            p.aktiv_chk->click();
    }
}

TEST_F(Bridge, TheBytesOfABurstReadBeforeTheDeviceWentStillGoOut)
{
    auto b = SwitchedOnFakeBridge(TargetPort);
    ASSERT_TRUE(b);
    TForm1& f = b->Form();
    // More than a datagram: the first read takes it all, the full datagram leaves, and the
    // read after it, for the rest of the burst, fails.
    std::string burst(std::size_t(Forwarder::DatagramLimit) + 953, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = char('a' + i % 26);
    // Armed before the bytes are injected, because their event may start the reading at once.
    b->devices.Fail("ReadFile", 2, EIO);
    b->devices.InjectBytes(burst);
    std::string got, all;
    // Ends when the burst is complete or when nothing comes for 5 seconds, so lost bytes end in
    // the size check below and not in an endless wait.
    while (all.size() < burst.size() && AwaitDatagram(*b->receiver, got, nullptr, std::chrono::seconds(5)))
        all += got;
    EXPECT_EQ(all.size(), burst.size());
    // Compared as a truth value, so a mismatch does not print both 3000-byte strings; the size
    // check before it already tells how much arrived.
    EXPECT_TRUE(all == burst);
    EXPECT_TRUE(RunLoopUntil([&] { return !TestParts(f).cp->Connected(); }));
}
