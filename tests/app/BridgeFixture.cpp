/*
 * Builds a working serial-to-UDP bridge around the real window and drives it through the window's
 * own controls. SetUp has to have made the peer first, because both the receiver and the target
 * address come from it. Each builder opens the window, then the receiver, then switches on, and
 * hands the bridge out only when the final check passes. The free functions wait by running the Qt
 * loop, so the window goes on working meanwhile.
 */
#include "tests/app/BridgeFixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/support/Wait.h"
#include "udp/UdpSockUtil.h"

void BridgeFixture::SetUp()
{
    std::string why;
    if (!InPrivateNamespace(&why))
        GTEST_SKIP() << "cannot make a private network namespace: " << why;
    peer_ = VethPeer::Create(&why);
    if (!peer_)
        GTEST_SKIP() << "cannot make a peer namespace: " << why;
}

bool BridgeFixture::InPrivateNamespace(std::string* why)
{
    // Both statics are set once per process, so a later test gets the first attempt's result and
    // reason instead of entering again.
    static std::string failure;
    static const bool entered = EnterPrivateNetNamespace(&failure);
    if (!entered && why)
        *why = failure;
    return entered;
}

std::unique_ptr<UdpReceiver> BridgeFixture::PeerReceiver(std::uint16_t port, bool anyAddress)
{
    const int fd = peer_ ? peer_->OpenUdpSocketInPeer(port, anyAddress) : -1;
    EXPECT_GE(fd, 0);
    return fd < 0 ? nullptr : std::make_unique<UdpReceiver>(fd);
}

void BridgeFixture::SwitchOn(TForm1& f, const std::string& port, const std::string& host, const QString& udpPort)
{
    TestParts(f).cp->SetPort(port);
    TestParts(f).remotehost->SetText(QString::fromStdString(host));
    TestParts(f).RemotePort->SetText(udpPort);
    // The click toggles the box, so it must be unchecked beforehand; a second call would switch
    // off.
    TestParts(f).aktiv_chk->click();
}

namespace {
bool SwitchedOn(TForm1& f, FormHarness& h)
{
    const TForm1Parts p = TestParts(f);
    if (p.cp->Connected() && p.udp->Active() && h.Errors().Shown().empty())
        return true;
    ADD_FAILURE() << "the bridge did not switch on: " << h.Errors().LastText();
    return false;
}
}  // namespace

std::unique_ptr<LiveBridge> BridgeFixture::SwitchedOnBridge(std::uint16_t port)
{
    auto b = std::make_unique<LiveBridge>();
    TForm1& f = b->harness.Open();
    b->receiver = PeerReceiver(port);
    if (!b->receiver)
        return nullptr;
    SwitchOn(f, b->pty.SlavePath(), peer_->PeerAddress(), QString::number(port));
    // A conditional expression does not move a local implicitly, so the unique_ptr needs std::move
    // here.
    return SwitchedOn(f, b->harness) ? std::move(b) : nullptr;
}

std::unique_ptr<FakeBridge> BridgeFixture::SwitchedOnFakeBridge(std::uint16_t port, bool waitHandle)
{
    auto b = std::make_unique<FakeBridge>();
    b->devices.OfferWaitHandle(waitHandle);
    TForm1& f = b->harness.Open();
    // Must precede SwitchOn, whose click opens the port: "fake" is meant for this factory.
    TComPortInternals::SetDeviceFactory(*TestParts(f).cp, &b->devices);
    b->receiver = PeerReceiver(port);
    if (!b->receiver)
        return nullptr;
    SwitchOn(f, "fake", peer_->PeerAddress(), QString::number(port));
    return SwitchedOn(f, b->harness) ? std::move(b) : nullptr;
}

bool LoopResponds(std::chrono::milliseconds limit)
{
    bool served = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] { served = true; });
    return RunLoopUntil([&] { return served; }, limit);
}

bool AwaitDatagram(UdpReceiver& receiver, std::string& bytes, sockaddr_in* from, std::chrono::milliseconds timeout)
{
    // Also fires for a datagram that was already queued before the call.
    QSocketNotifier readable(receiver.Fd(), QSocketNotifier::Read);
    bool ready = false;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { ready = true; });
    sockaddr_in ignored{};
    // On timeout Receive is not called and `bytes` stays as it was; otherwise data is ready, so a
    // zero wait is enough.
    return RunLoopUntil([&] { return ready; }, timeout) &&
           receiver.Receive(bytes, from ? from : &ignored, std::chrono::milliseconds(0));
}
