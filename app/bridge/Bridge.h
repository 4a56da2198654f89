#pragma once
// TBridge: the serial port, the UDP component, the forwarding and the recovery, as one state
// machine (Off, Forwarding, Waiting for the device at a path). The window and the service are
// views over it: they give it settings, switch it on and off, and show what it tells them.
#include <QObject>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge/BridgeError.h"
#include "app/bridge/BridgeSettings.h"
#include "app/bridge/Traffic.h"
#include "framework/Component.h"
#include "serial/ComPortKeeper.h"

class Forwarder;
class PortRecovery;
class QTimer;
class ReturnPath;
class TComPort;
class TUdpSockUtil;

class TBridge : public QObject, public TComponent, public TComPortKeeper {
public:
    enum class State {
        Off,         // nothing open, nothing sent
        Forwarding,  // the port open, datagrams go out
        Waiting,     // on, the port closed: it opens by itself when the device is at WaitingPath()
    };
    // What a view may tell its user; each comes once per change.
    enum class Event {
        Forwarding,    // switched on or over: the port is open and datagrams go out; detail: the line
        Waiting,       // switched on or over without the device; detail: the path waited at
        DeviceGone,    // the device went away; detail: the path waited at
        DeviceBack,    // the device is back and the port open again; detail: the line
        SendingAgain,  // a send succeeded after a run of failures; detail: how many were dropped
        Traffic,       // the counts changed: at most once a second while traffic flows, and none
                       // while the line is quiet; detail: TrafficLine
    };
    using EventHandler = std::function<void(Event event, const std::string& detail)>;
    using ErrorHandler = std::function<void(const BridgeError& error)>;

    // The port (8N1, no flow control, COM1 at 9600 Bd) and the UDP component, off.
    explicit TBridge(TComponent* owner);
    // Switches off while every part is still whole.
    ~TBridge() override;

    // Switches on with `settings`: a target no datagram can reach, a port path that names no
    // terminal or a UDP port that cannot be bound leave it Off; a port that cannot be opened
    // otherwise is waited for. Each problem is told once. False when it stayed Off.
    bool SwitchOn(const BridgeSettings& settings);
    // Applies `settings`: while off, the port's name and rate for the next switch-on; while on,
    // switches over, keeping the port open while its path stays: a new rate is set on the
    // open port, as the Baud box sets it. False when the bridge had to go Off.
    bool Apply(const BridgeSettings& settings);
    // "Als Broadcast" changed: the next datagram goes as it says, the bridge stays as it is.
    void SetBroadcast(bool on);
    // Ends forwarding and any wait, and closes the port, from every state. A port that fails
    // to close (told) leaves the bridge as it was: false.
    bool SwitchOff();

    State CurrentState() const { return state_; }
    bool On() const { return state_ != State::Off; }
    // The device path waited at; empty unless Waiting.
    const std::string& WaitingPath() const { return waitingPath_; }
    // The settings it runs with (the port's name and rate as the port holds them now).
    BridgeSettings Settings() const;
    // A short line for the state now: forwarding ..., waiting for ..., off.
    std::string StatusLine() const;
    // The counts of the run, since the switch-on: Apply, also onto another port, goes on with them.
    TTraffic::Counts Traffic() const;
    // How long the forwarding thread has been stuck: neither reading, sending, nor waiting for
    // the device or for room. Zero while it waits and when none runs.
    std::chrono::nanoseconds Stalled() const;

    // The port and the UDP component, for a view's form that names them. Selectors bound to
    // the port read it and ask the bridge, its owner, for what the user chose; nothing else
    // may be done with the port from outside.
    TComPort& Port() { return *port_; }
    const TUdpSockUtil& Udp() const { return *udp_; }
    // The user chose another port or rate (a selector bound to the port). The port's name:
    // while forwarding the port is closed and opened on it, and when that open fails the
    // bridge waits at its path, or goes Off for a path that can never be a serial port; while
    // waiting it is opened at once, else its error is told and the wait moves to its path.
    // The rate is set on the port, open or not. Each raises what the port raised.
    void ChoosePort(const std::string& name) override;
    void ChooseBaudRate(TBaudRate rate) override;

    void SetOnEvent(EventHandler handler) { onEvent_ = std::move(handler); }
    void SetOnError(ErrorHandler handler) { onError_ = std::move(handler); }
    // Told after every change of state.
    void SetOnStateChanged(std::function<void(State)> handler) { onStateChanged_ = std::move(handler); }
    // Told after the port opened or closed, whoever opened or closed it.
    void SetOnPortOpenChanged(std::function<void(bool open)> handler) { onPortOpenChanged_ = std::move(handler); }

    // Why the bridge would refuse `settings` before opening anything (a target no datagram
    // can reach: 0.0.0.0 or 255.255.255.255 without broadcast, a name that does not resolve);
    // empty when it would not. English, one line. `code` gets the error's code: for a name,
    // the lookup's (LookupMayPass tells whether it may resolve later).
    static std::string TargetProblem(const BridgeSettings& settings, int* code = nullptr);
    // The local port unicast datagrams for `settings` leave from: the one given, else the
    // target's port, except SourcePortAuto (the system picks one) for "auto" and for a
    // unicast target on this machine (loopback or an interface's address), whose receiver
    // holds the target's port. A name is looked up.
    static int SourcePortFor(const BridgeSettings& settings);
    // The local port asked for at the last switch-on (0: the system's pick); before one,
    // what the settings give without a look-up.
    int SourcePort() const;

    // Datagrams for the device refused since the bridge was made: their source was not allowed.
    std::uint64_t ReturnsRefused() const;

    // The informative line for an error of the bridge's parts (empty when none).
    std::string Hint(const std::exception& error) const;

    void Loaded() override;

    // The parts, for tests and the benchmark (app/bridge/Bridge_p.h).
    friend struct TBridgeParts TestParts(const TBridge& bridge);

private:
    // SwitchOn without starting the counts anew.
    bool Start(const BridgeSettings& settings);
    // The transitions; each sets the state, then tells.
    void Enter(State next);
    void EnterWaiting(bool deviceGone, const std::exception_ptr& openError = nullptr);
    // Opens the port; the error when it could not, null when it opened.
    std::exception_ptr OpenPort();
    // Binds and listens for `settings`' target; the error when it could not.
    std::exception_ptr StartSending(const BridgeSettings& settings);
    void ClosePort();
    // The port's name and rate from `settings`.
    void SetLine(const BridgeSettings& settings);
    void Tell(Event event, const std::string& detail);
    void TellError(const std::exception_ptr& error, bool sending = false);
    void Tell(const BridgeError& error);
    // Looks the target up; false (told) when no datagram can reach it.
    bool CheckTarget(const BridgeSettings& settings);
    bool Broadcast() const;

    void PortOpened();
    void PortClosed();
    void DeviceLost();
    // Forwarding, the port opened on `name`; raises what its open raised.
    void SwitchPort(const std::string& name);
    // Waiting, another port chosen: the wait moves to it.
    void MoveWait();
    // Traffic started after a quiet spell: reported now, then each second while it flows
    // densely and on a coarser clock while it is sparse (a burst a second), so that sparse
    // traffic wakes the loop once in many chunks; the clock stops once a tick sees none.
    void TrafficFlows();
    // `prompted`: by the first chunk after a quiet spell rather than by the clock.
    void ReportTraffic(bool prompted);
    std::string ForwardingLine() const;

    TComPort* port_ = nullptr;
    TUdpSockUtil* udp_ = nullptr;
    // Reads the port and sends on; touches neither the port nor udp when destroyed.
    std::unique_ptr<Forwarder> forwarder_;
    // Reopens the port when its device is there; touches no part when destroyed.
    std::unique_ptr<PortRecovery> recovery_;
    // Writes what allowed sources send to the device; touches neither part when destroyed.
    std::unique_ptr<ReturnPath> returnPath_;
    EventHandler onEvent_;
    ErrorHandler onError_;
    std::function<void(State)> onStateChanged_;
    std::function<void(bool)> onPortOpenChanged_;

    TTraffic traffic_;
    QTimer* trafficTimer_ = nullptr;
    TTraffic::Counts reported_;  // at the last report
    std::chrono::steady_clock::time_point reportedAt_{};

    State state_ = State::Off;
    std::string waitingPath_;
    BridgeSettings settings_;    // the target side as switched on
    std::string address_;        // the target's address as looked up at switch-on
    std::uint16_t udpPort_ = 0;  // as bound
    int sourcePort_ = -1;        // as asked at switch-on, 0 for the system's pick; -1 before
    bool targetLocal_ = false;   // the target is on this machine
    std::uint16_t boundPort_ = 0;  // the local port bound then
};
