#include "app/bridge/Bridge.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/bridge/ErrorHints.h"
#include "app/bridge/Forwarder.h"
#include "app/bridge/PortRecovery.h"
#include "framework/Application.h"
#include "serial/CPort.h"
#include "serial/ComTexts.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

TBridge::TBridge(TComponent* owner) : TComponent(owner)
{
    SetName("bridge");
    port_ = new TComPort(this);
    port_->SetName("cp");
    port_->SetBaudRate(br9600);
    port_->SetPort("COM1");
    port_->Parity().SetBits(prNone);
    port_->SetStopBits(sbOneStopBit);
    port_->SetDataBits(dbEight);
    port_->SetEvents(AllComEvents);
    TComFlowControl& flow = port_->FlowControl();
    flow.SetOutCTSFlow(false);
    flow.SetOutDSRFlow(false);
    flow.SetControlDTR(dtrDisable);
    flow.SetControlRTS(rtsDisable);
    flow.SetXonXoffOut(false);
    flow.SetXonXoffIn(false);
    port_->SetOnAfterOpen([this](TObject*) { PortOpened(); });
    port_->SetOnAfterClose([this](TObject*) { PortClosed(); });
    port_->SetOnDeviceLost([this](TObject*) { DeviceLost(); });
    recovery_ = std::make_unique<PortRecovery>(*port_);
    port_->SetOnRxChar([this](TObject*, int count) { forwarder_->Forward(count); });

    udp_ = new TUdpSockUtil(this);
    udp_->SetName("udp");
    udp_->SetLocalPort(0);
    udp_->SetCloseInactiveSockets(true);
    udp_->SetRemotePort(0);
    forwarder_ = std::make_unique<Forwarder>(*port_, *udp_, [this]() -> std::optional<bool> {
        // The broadcast choice counts while the bridge is on; otherwise the last one stays.
        if (!on_)
            return std::nullopt;
        return broadcastChoice_ && broadcastChoice_();
    });
    forwarder_->SetOnSendingAgain([this](int dropped) { Tell(Event::SendingAgain, std::to_string(dropped)); });
}

TBridge::~TBridge() { Close(); }

void TBridge::Loaded()
{
    // The parts are this component's own: their loading ends with the owner's.
    for (TComponent* c : std::vector<TComponent*>(Components()))
        c->Loaded();
    TComponent::Loaded();
}

void TBridge::StopWaiting() { recovery_->Stop(); }

void TBridge::Close()
{
    recovery_->Stop();
    // Closing waits for the event thread, which may still hand over a chunk: forward it
    // while udp exists.
    Application().Guard([this] { port_->ClosePort(); }, port_);
}

namespace {
// The texts of addresses no datagram can go to without broadcast: this host's "any" and
// the broadcast address itself.
bool UnicastImpossible(const std::string& host)
{
    int parts = 0, zeros = 0, alls = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        const std::string part = host.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int value = std::stoi(part);
        zeros += value == 0;
        alls += value == 255;
        ++parts;
        at = dot + 1;
    }
    return parts == 4 && (zeros == 4 || alls == 4);
}
}  // namespace

void TBridge::CheckTarget(const std::string& host) const
{
    if (!(broadcastChoice_ && broadcastChoice_()) && UnicastImpossible(host))
        throw TUdpSockUtil::UnreachableTargetError();
}

void TBridge::SwitchOn(const std::string& host, std::uint16_t udpPort)
{
    on_ = true;
    waiting_ = false;
    try {
        // Refused before the port opens: a bridge that cannot forward is never on.
        CheckTarget(host);
        port_->OpenPort();
    } catch (const EUSUError&) {
        on_ = false;
        throw;
    }
    StartSending(host, udpPort);
    Tell(Event::Forwarding, ForwardingLine());
}

void TBridge::SwitchOnOrAwait(const std::string& host, std::uint16_t udpPort)
{
    on_ = true;
    waiting_ = false;
    try {
        CheckTarget(host);
        // The port before the UDP side, as the window does: a second run with the same
        // settings is told the port is held, not that the UDP port is.
        port_->OpenPort();
    } catch (const EComPort& e) {
        // Held by another program: the user has to mend that, no wait brings it.
        if (e.ErrorCode() == CError_OpenFailed && (e.WinErrorCode() == EAGAIN || e.WinErrorCode() == EBUSY)) {
            on_ = false;
            throw;
        }
        Application().HandleException(port_);
    } catch (...) {
        on_ = false;
        throw;
    }
    StartSending(host, udpPort);
    if (port_->Connected()) {
        Tell(Event::Forwarding, ForwardingLine());
        return;
    }
    waiting_ = true;
    Tell(Event::Awaiting, port_->Port());
    recovery_->DeviceLost();
}

void TBridge::StartSending(const std::string& host, std::uint16_t udpPort)
{
    udpPort_ = udpPort;
    udp_->SetRemoteHost(host);
    forwarder_->Started(host);
    udp_->SetRemotePort(udpPort);
    udp_->SetLocalPort(udpPort);
    try {
        udp_->Listen();
        udp_->SetActive(true);
    } catch (...) {
        // Nothing would listen or send: the switch-on ends, the port closed again.
        on_ = false;
        recovery_->Stop();
        Application().Guard([this] { port_->ClosePort(); }, port_);
        forwarder_->Stopped();
        throw;
    }
}

void TBridge::SwitchOff()
{
    on_ = false;
    waiting_ = false;
    recovery_->Stop();
    port_->ClosePort();
    udp_->StopListen();
    forwarder_->Stopped();
}

void TBridge::PortChosen() { recovery_->PortChosen(); }

std::string TBridge::Hint(const std::exception& error) const { return ErrorHint(error, port_->Port(), udp_->LocalPort()); }

void TBridge::PortOpened()
{
    recovery_->PortOpened();
    if (onOpened_)
        onOpened_();
    if (waiting_) {
        waiting_ = false;
        Tell(Event::DeviceBack, ForwardingLine());
    }
}

void TBridge::PortClosed()
{
    if (onClosed_)
        onClosed_();
}

void TBridge::DeviceLost()
{
    // The bridge stays on, UDP with its target, and comes back with the device.
    if (!on_) {
        port_->ClosePort();
        return;
    }
    if (!waiting_) {
        waiting_ = true;
        Tell(Event::DeviceGone, port_->Port());
    }
    recovery_->DeviceLost();
}

void TBridge::Tell(Event event, const std::string& detail)
{
    if (onEvent_)
        onEvent_(event, detail);
}

std::string TBridge::ForwardingLine() const
{
    const bool broadcast = broadcastChoice_ && broadcastChoice_();
    return port_->Port() + " at " + BaudRateToStr(port_->BaudRate()) + " Bd to " +
           (broadcast ? std::string("255.255.255.255") : udp_->RemoteHost()) + ":" + std::to_string(udpPort_) +
           (broadcast ? " (broadcast)" : "");
}

std::string TBridge::StatusLine() const
{
    if (!on_)
        return "off";
    // Told DeviceGone while the port is still being closed: waiting already.
    if (waiting_ || !port_->Connected())
        return "waiting for " + port_->Port();
    return "forwarding " + ForwardingLine();
}
