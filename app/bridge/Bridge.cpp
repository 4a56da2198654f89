#include "app/bridge/Bridge.h"
#include "app/bridge/Bridge_p.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "app/bridge/ErrorHints.h"
#include "app/bridge/Forwarder.h"
#include "app/bridge/PortRecovery.h"
#include "app/bridge/ReturnPath.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/ComPathWatch.h"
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
    port_->SetOnBeforeOpen([this](TObject*) { recovery_->PortOpening(); });
    port_->SetOnAfterOpen([this](TObject*) { PortOpened(); });
    port_->SetOnAfterClose([this](TObject*) { PortClosed(); });
    port_->SetOnDeviceLost([this](TObject*) { DeviceLost(); });
    recovery_ = std::make_unique<PortRecovery>(*port_, [this](const std::exception_ptr& e) { TellError(e); });
    port_->SetOnRxChar([this](TObject*, int count) { forwarder_->Forward(count); });

    udp_ = new TUdpSockUtil(this);
    udp_->SetName("udp");
    udp_->SetLocalPort(0);
    udp_->SetCloseInactiveSockets(true);
    udp_->SetRemotePort(0);
    forwarder_ = std::make_unique<Forwarder>(*port_, *udp_, [this]() -> std::optional<bool> {
        // The broadcast choice counts while the bridge is on; otherwise the last one stays.
        if (!On())
            return std::nullopt;
        return settings_.broadcast;
    });
    forwarder_->SetOnSendingAgain([this](int dropped) { Tell(Event::SendingAgain, std::to_string(dropped)); });
    forwarder_->SetShowError([this](const std::exception_ptr& e) { TellError(e, true); });
    returnPath_ = std::make_unique<ReturnPath>(
        *port_, *udp_, [this](const BridgeError& e) { Tell(e); },
        [this](const std::exception_ptr& e) { TellError(e); });
    // Only while traffic flows: a quiet line has no timer.
    trafficTimer_ = new QTimer(this);
    trafficTimer_->setSingleShot(true);
    trafficTimer_->setInterval(1000);
    connect(trafficTimer_, &QTimer::timeout, this, [this] { ReportTraffic(false); });
    forwarder_->SetTraffic(&traffic_, [this] {
        // The forwarding side may run anywhere: the report is the loop's.
        QMetaObject::invokeMethod(this, [this] { TrafficFlows(); }, Qt::QueuedConnection);
    });
    returnPath_->SetTraffic(&traffic_);
}

TTraffic::Counts TBridge::Traffic() const { return traffic_.Now(); }

std::chrono::nanoseconds TBridge::Stalled() const { return forwarder_->Stalled(); }

namespace {
constexpr std::chrono::milliseconds kReportEvery{1000};
// While traffic is sparse: a burst a second costs a chunk's work, and a report per burst
// would cost as much again.
constexpr std::chrono::milliseconds kSparseReportEvery{10000};
// Fewer datagrams a second than this is sparse.
constexpr double kDensePerSecond = 8;
}  // namespace

void TBridge::TrafficFlows()
{
    // The clock may run coarse: the first chunk after a quiet spell is reported now, though
    // never sooner than a second after the last report.
    const auto since = std::chrono::steady_clock::now() - reportedAt_;
    if (since >= kReportEvery)
        ReportTraffic(true);
    else if (!trafficTimer_->isActive() || trafficTimer_->remainingTimeAsDuration() > kReportEvery - since)
        trafficTimer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kReportEvery - since));
}

void TBridge::ReportTraffic(bool prompted)
{
    const TTraffic::Counts now = traffic_.Now();
    if (now == reported_) {
        if (trafficTimer_->intervalAsDuration() < kSparseReportEvery) {
            // Quiet for a second: a burst a second may come yet, and finds the clock running,
            // so it needs no wake of its own.
            trafficTimer_->start(kSparseReportEvery);
            return;
        }
        // Quiet for a coarse tick: the last report holds the last counts; none until it flows again.
        traffic_.ReportedQuiet();
        // Counts that came between the look and the flag start a report of their own.
        if (traffic_.Now() != reported_ && traffic_.ClaimReport())
            trafficTimer_->start(kReportEvery);
        return;
    }
    const auto at = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(at - reportedAt_).count();
    const double datagrams = double(now.datagrams + now.dropped - reported_.datagrams - reported_.dropped);
    reported_ = now;
    reportedAt_ = at;
    Tell(Event::Traffic, TrafficLine(now));
    // After a quiet spell, the next second tells whether the traffic is dense.
    const bool dense = prompted || datagrams >= kDensePerSecond * seconds;
    trafficTimer_->start(dense ? kReportEvery : kSparseReportEvery);
}

TBridge::~TBridge()
{
    // Told nothing more: the views may be half gone.
    onEvent_ = nullptr;
    onError_ = nullptr;
    onStateChanged_ = nullptr;
    onPortOpenChanged_ = nullptr;
    recovery_->Stop();
    state_ = State::Off;
    // Closing waits for the event thread, which may still hand over a chunk: forward it
    // while udp exists.
    try {
        port_->ClosePort();
    } catch (...) {
    }
}

void TBridge::Loaded()
{
    // The parts are this component's own: their loading ends with the owner's.
    for (TComponent* c : std::vector<TComponent*>(Components()))
        c->Loaded();
    TComponent::Loaded();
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

bool LocalBroadcast(const std::string& host)
{
    try {
        return IsLocalBroadcast(host);
    } catch (const EUSUError&) {
        return false;  // the networks cannot be listed: no address is known as one of theirs
    }
}

// No datagram can reach it without broadcast; the error, else null.
std::optional<BridgeError> TargetError(const BridgeSettings& settings, std::string& address)
{
    address = settings.host;
    if (settings.broadcast)
        return std::nullopt;
    if (UnicastImpossible(settings.host)) {
        const EUSUError e = TUdpSockUtil::UnreachableTargetError();
        return BridgeError{BridgeError::Kind::Target, e.what(), e.Code(), e.ApiName(), {}};
    }
    // A network's own broadcast address: without SO_BROADCAST every send would be refused.
    if (LocalBroadcast(settings.host)) {
        const EUSUError e = TUdpSockUtil::SocketError(udp::WSAEACCES, "SendTo");
        return BridgeError{BridgeError::Kind::Target, e.what(), e.Code(), e.ApiName(), SubnetBroadcastHint(settings.host)};
    }
    // Looked up here, once: the UDP component would take a name it cannot find for broadcast.
    int failure = 0;
    address = LookUpIPv4(settings.host, &failure);
    if (!address.empty())
        return std::nullopt;
    const std::string name = "\"" + settings.host + "\"";
    std::string text;
    switch (failure) {
    case udp::WSAHOST_NOT_FOUND:
    case udp::WSANO_DATA: text = "The target " + name + " stands for no IPv4 address"; break;
    case udp::WSATRY_AGAIN: text = "The lookup of the target " + name + " timed out: no name server answered"; break;
    default: text = "The lookup of the target " + name + " failed"; break;
    }
    return BridgeError{BridgeError::Kind::Target, text + " (" + udp::SocketErrorText(failure) + ")", failure,
                       "GetHostByName", {}};
}

// Whether a unicast target at `address` (dotted) is on this machine.
bool OnThisMachine(const BridgeSettings& settings, const std::string& address)
{
    if (settings.broadcast)
        return false;
    try {
        return IsLocalAddress(address);
    } catch (const EUSUError&) {
        return false;  // the interfaces cannot be listed: only loopback is known as local
    }
}

int SourcePortOf(const BridgeSettings& settings, bool local)
{
    if (settings.sourcePort != SourcePortOfTarget)
        return settings.sourcePort;
    return local ? SourcePortAuto : UdpPortOf(settings.udpPort);
}

bool Unusable(const EComPort& e) { return e.Failure() == TComFailure::NotTerminal || e.Failure() == TComFailure::BadPath; }

// An open that failed for good: the path names no terminal, and waiting would never end.
bool Unusable(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const EComPort& e) {
        return Unusable(e);
    } catch (...) {
    }
    return false;
}

// The same for port `name`, looked at without opening it.
bool Unusable(const std::string& name)
{
    const int code = ComPortAccessError(name);
    return code != 0 && Unusable(EComPort(CError_OpenFailed, code));
}

}  // namespace

bool TBridge::SwitchOn(const BridgeSettings& settings)
{
    if (On())
        SwitchOff();
    // A new run: its counts start from nothing.
    traffic_.Reset();
    reported_ = {};
    reportedAt_ = {};
    trafficTimer_->stop();
    sourcePort_ = -1;
    return Start(settings);
}

bool TBridge::Start(const BridgeSettings& settings)
{
    settings_ = settings;
    SetLine(settings);
    // Refused before the port opens: a bridge that cannot forward is never on.
    if (!CheckTarget(settings))
        return false;
    // The port before the UDP side: a second bridge with the same settings is told the port
    // is held, not that the UDP port is.
    const std::exception_ptr portError = OpenPort();
    if (Unusable(portError)) {
        TellError(portError);
        return false;
    }
    if (const std::exception_ptr udpError = StartSending(settings)) {
        ClosePort();
        forwarder_->Stopped();
        TellError(udpError);
        return false;
    }
    if (!portError) {
        Enter(State::Forwarding);
        forwarder_->Run();
        Tell(Event::Forwarding, ForwardingLine());
        return true;
    }
    // Not there, not allowed yet, or held by another program: waited for, as a device that
    // went away, and for a held one until its holder lets go.
    EnterWaiting(false, portError);
    return On();
}

std::string TBridge::TargetProblem(const BridgeSettings& settings, int* code)
{
    std::string address;
    const std::optional<BridgeError> error = TargetError(settings, address);
    if (code)
        *code = error ? error->code : 0;
    return error ? error->text : std::string();
}

int TBridge::SourcePortFor(const BridgeSettings& settings)
{
    std::string address;
    return SourcePortOf(settings, !TargetError(settings, address) && OnThisMachine(settings, address));
}

int TBridge::SourcePort() const
{
    return sourcePort_ >= 0 ? sourcePort_ : SourcePortOf(settings_, false);
}

bool TBridge::CheckTarget(const BridgeSettings& settings)
{
    std::optional<BridgeError> error = TargetError(settings, address_);
    if (!error)
        return true;
    if (error->code == udp::WSAEADDRNOTAVAIL)
        error->hint = Hint(TUdpSockUtil::UnreachableTargetError());
    // Every problem of the switch-on at once: the port too, looked at without opening it.
    if (const int code = ComPortAccessError(settings.port)) {
        const EComPort port(CError_OpenFailed, code);
        const std::string hint = Hint(port);
        // Appended piece by piece: "\n" + text trips a false -Wrestrict of GCC 12 at -O3.
        error->text.append(1, '\n').append(port.what());
        if (!hint.empty())
            error->hint.append(error->hint.empty() ? 0 : 1, '\n').append(hint);
    }
    Tell(*error);
    return false;
}

bool TBridge::Apply(const BridgeSettings& settings)
{
    if (!On()) {
        settings_ = settings;
        SetLine(settings);
        return true;
    }
    const BridgeSettings now = Settings();
    if (settings.port == now.port) {
        // The port stays open, since closing it drops DTR, which resets many boards, and
        // flushes both queues: a new rate is set on the open port, as the Baud box sets it.
        try {
            SetLine(settings);
        } catch (...) {
            const std::exception_ptr refused = std::current_exception();
            try {
                SetLine(now);
            } catch (...) {
            }
            TellError(refused);
            return true;
        }
        const BridgeSettings after = Settings();
        BridgeSettings others = settings;
        others.baudRate = after.baudRate;
        others.customBaudRate = after.customBaudRate;
        settings_ = settings;
        if (others == after) {
            if (state_ == State::Forwarding && !(after == now))
                Tell(Event::Forwarding, ForwardingLine());
            return true;
        }
        if (!CheckTarget(settings)) {
            SwitchOff();
            return false;
        }
        // The thread sends on the socket that goes now; a partial line goes out on it first.
        forwarder_->FlushPacked();
        forwarder_->Stopped();
        udp_->StopListen();
        if (const std::exception_ptr udpError = StartSending(settings)) {
            TellError(udpError);
            SwitchOff();
            return false;
        }
        if (state_ == State::Forwarding) {
            forwarder_->Run();
            Tell(Event::Forwarding, ForwardingLine());
        }
        return true;
    }
    // Another port is the same run: its counts go on.
    SwitchOff();
    return Start(settings);
}

bool TBridge::SwitchOff()
{
    const bool wasOn = On();
    recovery_->Stop();
    try {
        port_->ClosePort();
    } catch (...) {
        // Still open: the bridge stays as it was, and the next try may close it.
        if (port_->Connected()) {
            TellError(std::current_exception());
            return false;
        }
        TellError(std::current_exception());
    }
    state_ = State::Off;
    waitingPath_.clear();
    // A partial line still goes out while the socket is there.
    forwarder_->FlushPacked();
    udp_->StopListen();
    forwarder_->Stopped();
    returnPath_->Stopped();
    if (wasOn && onStateChanged_)
        onStateChanged_(state_);
    return true;
}

BridgeSettings TBridge::Settings() const
{
    BridgeSettings s = settings_;
    s.port = port_->Port();
    s.baudRate = port_->BaudRate();
    s.customBaudRate = s.baudRate == brCustom ? port_->CustomBaudRate() : 0;
    return s;
}

void TBridge::SetLine(const BridgeSettings& settings)
{
    port_->SetPort(settings.port);
    if (settings.baudRate == brCustom)
        port_->SetCustomBaudRate(settings.customBaudRate);
    port_->SetBaudRate(settings.baudRate);
}

void TBridge::ChoosePort(const std::string& name)
{
    if (state_ == State::Forwarding && port_->Connected() && name != port_->Port()) {
        SwitchPort(name);
        return;
    }
    port_->SetPort(name);  // closed, or the same: kept for the next open
    if (state_ == State::Waiting)
        MoveWait();
}

void TBridge::ChooseBaudRate(TBaudRate rate) { port_->SetBaudRate(rate); }

void TBridge::SwitchPort(const std::string& name)
{
    // Closed first: a port that does not close stays on its device, and the bridge as it was.
    port_->ClosePort();
    port_->SetPort(name);
    const std::exception_ptr openError = OpenPort();
    if (!openError) {
        forwarder_->Run();
        Tell(Event::Forwarding, ForwardingLine());
        return;
    }
    // Its error is the chooser's, as the setter's would be; the bridge settles first, so the
    // box shows it as it is left. A path that can never be a serial port is not waited for.
    if (Unusable(port_->Port()))
        SwitchOff();
    else
        EnterWaiting(false);
    std::rethrow_exception(openError);
}

void TBridge::MoveWait()
{
    // Opened at once when it can be; else its error is told and the wait moves to its path.
    recovery_->PortChosen();
    // One that can never be a serial port is not waited for: its error was told.
    if (state_ == State::Waiting && Unusable(port_->Port())) {
        SwitchOff();
        return;
    }
    if (state_ == State::Waiting) {
        waitingPath_ = ComPortDevicePath(port_->Port());
        Enter(State::Waiting);
    }
}

void TBridge::Enter(State next)
{
    state_ = next;
    if (next != State::Waiting)
        waitingPath_.clear();
    if (onStateChanged_)
        onStateChanged_(state_);
}

void TBridge::EnterWaiting(bool deviceGone, const std::exception_ptr& openError)
{
    state_ = State::Waiting;
    waitingPath_ = ComPortDevicePath(port_->Port());
    recovery_->DeviceLost(openError);
    if (state_ != State::Waiting)
        return;  // back at once, or switched off meanwhile
    if (!recovery_->Waiting() && !port_->Connected()) {
        // Nothing can watch the path (told already): the bridge does not seem to wait.
        TellError(openError);
        SwitchOff();
        return;
    }
    Enter(State::Waiting);
    // Told in the state it leaves the bridge in: an error box runs a loop of its own.
    TellError(openError);
    if (state_ == State::Waiting)
        Tell(deviceGone ? Event::DeviceGone : Event::Waiting, waitingPath_);
}

std::exception_ptr TBridge::OpenPort()
{
    try {
        port_->OpenPort();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::exception_ptr TBridge::StartSending(const BridgeSettings& settings)
{
    udpPort_ = UdpPortOf(settings.udpPort);
    try {
        // Broadcast to a network's own broadcast address leaves by that network; any other
        // address keeps the all-ones one.
        udp_->SetBroadcastAddress(settings.broadcast && LocalBroadcast(settings.host) ? settings.host
                                                                                      : std::string("255.255.255.255"));
        udp_->SetRemoteHost(address_);
        // Nothing to receive: the socket is tied to the target, saving a route look-up per datagram.
        udp_->SetTieToTarget(settings.returnFrom.empty());
        forwarder_->Started(address_);
        forwarder_->SetPacking(settings.packing);
        udp_->SetRemotePort(udpPort_);
        // A receiver on this machine holds the target's port: the system picks one to send from.
        targetLocal_ = OnThisMachine(settings, address_);
        sourcePort_ = SourcePortOf(settings, targetLocal_);
        udp_->SetAnyLocalPort(sourcePort_ == SourcePortAuto);
        udp_->SetLocalPort(std::uint16_t(sourcePort_));
        udp_->Listen();
        udp_->SetActive(true);
        boundPort_ = udp_->BoundPort();
        returnPath_->Started(settings.returnFrom);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void TBridge::ClosePort()
{
    try {
        port_->ClosePort();
    } catch (...) {
        TellError(std::current_exception());
    }
}

void TBridge::Tell(Event event, const std::string& detail)
{
    if (onEvent_)
        onEvent_(event, detail);
}

void TBridge::TellError(const std::exception_ptr& error, bool sending)
{
    if (!error)
        return;
    BridgeError told;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        told = BridgeErrorOf(e);
        told.hint = Hint(e);
    } catch (...) {
        told.text = "Unknown exception";
    }
    if (sending)
        told.kind = BridgeError::Kind::Sending;
    Tell(told);
}

void TBridge::Tell(const BridgeError& error)
{
    if (onError_)
        onError_(error);
}

std::string TBridge::Hint(const std::exception& error) const
{
    return ErrorHint(error, port_->Port(), udpPort_, settings_.broadcast);
}

void TBridge::PortOpened()
{
    recovery_->PortOpened();
    if (onPortOpenChanged_)
        onPortOpenChanged_(true);
    if (state_ == State::Waiting) {
        Enter(State::Forwarding);
        forwarder_->Run();
        Tell(Event::DeviceBack, ForwardingLine());
    }
}

void TBridge::PortClosed()
{
    returnPath_->PortClosed();
    if (onPortOpenChanged_)
        onPortOpenChanged_(false);
}

void TBridge::DeviceLost()
{
    // The bridge stays on, UDP with its target, and comes back with the device.
    if (!On()) {
        ClosePort();
        return;
    }
    if (state_ == State::Waiting) {
        recovery_->DeviceLost();
        return;
    }
    // What packing holds of the device that went is sent now.
    forwarder_->FlushPacked();
    EnterWaiting(true);
}

bool TBridge::Broadcast() const { return settings_.broadcast; }

void TBridge::SetBroadcast(bool on)
{
    settings_.broadcast = on;
    forwarder_->BroadcastChanged();
}

// What runs, for the line at the start and the state's: the port, its rate, the target, the
// local port sent from, the packing when there is one, the return path when it is on.
std::string TBridge::ForwardingLine() const
{
    const bool broadcast = Broadcast();
    // The rate in Bd, never the list's "Custom".
    const std::string rate =
        port_->BaudRate() == brCustom ? std::to_string(port_->CustomBaudRate()) : BaudRateToStr(port_->BaudRate());
    // Peers answer to it, so a port the system picked is named with its number.
    const std::string from =
        SourcePort() == SourcePortAuto
            ? "port " + std::to_string(boundPort_) + " (picked by the system" +
                  (targetLocal_ ? ": the target is on this machine)" : ")")
            : "port " + std::to_string(SourcePort());
    const std::string packing = PackingText(settings_.packing);
    return port_->Port() + " at " + rate + " Bd to " +
           (broadcast ? udp_->BroadcastAddress() : udp_->RemoteHost()) + ":" + std::to_string(udpPort_) +
           (broadcast ? " (broadcast)" : "") + " from " + from + (packing.empty() ? "" : ", packed by " + packing) +
           (settings_.returnFrom.empty() ? "" : ", return path from " + ReturnSourcesText(settings_.returnFrom));
}

std::string TBridge::StatusLine() const
{
    switch (state_) {
    case State::Off: return "off";
    case State::Waiting: return "waiting for " + waitingPath_;
    case State::Forwarding: break;
    }
    // Told of the loss while the port is still being closed: waiting already.
    if (!port_->Connected())
        return "waiting for " + ComPortDevicePath(port_->Port());
    return "forwarding " + ForwardingLine();
}

std::uint64_t TBridge::ReturnsRefused() const { return returnPath_->Refused(); }

TBridgeParts TestParts(const TBridge& b)
{
    return {b.port_, b.udp_, b.forwarder_.get(), b.recovery_.get(), b.returnPath_.get()};
}
