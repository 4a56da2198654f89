#pragma once
// TBridge: the serial port, the UDP component, the forwarding and the recovery, switched on
// and off as one. The window and the headless run are views over it: they set it up, switch
// it on and off, and show what it reports.
#include <QObject>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "framework/Component.h"

class Forwarder;
class PortRecovery;
class TComPort;
class TUdpSockUtil;

class TBridge : public QObject, public TComponent {
public:
    // What a view may tell its user; each comes once per change.
    enum class Event {
        Forwarding,     // switched on: the port is open and datagrams go out
        Awaiting,       // switched on without the device; the bridge waits for it at the port's path
        DeviceGone,     // the device went away; the bridge waits for it at the port's path
        DeviceBack,     // the device is back and the port open again
        SendingAgain,   // a send succeeded after a run of failures; detail: how many were dropped
    };
    using EventHandler = std::function<void(Event event, const std::string& detail)>;

    // The port and the UDP component with the settings the bridge always runs with
    // (8N1, no flow control; the UDP ports set at switch-on).
    explicit TBridge(TComponent* owner);
    // Closes the port while every part is still whole.
    ~TBridge() override;

    TComPort& Port() const { return *port_; }
    TUdpSockUtil& Udp() const { return *udp_; }
    Forwarder& Forwarding() const { return *forwarder_; }
    PortRecovery& Recovery() const { return *recovery_; }

    // The broadcast choice, asked while the bridge is on (null: unicast).
    void SetBroadcastChoice(std::function<bool()> choice) { broadcastChoice_ = std::move(choice); }
    // Told after the port opened or closed, whoever opened or closed it.
    void SetOnPortOpened(std::function<void()> handler) { onOpened_ = std::move(handler); }
    void SetOnPortClosed(std::function<void()> handler) { onClosed_ = std::move(handler); }
    void SetOnEvent(EventHandler handler) { onEvent_ = std::move(handler); }

    // Switches on as ticking "Aktivieren" does: opens the port, then sends to `host` at
    // `udpPort` from the same port number. Throws what stopped it. A target no datagram can
    // reach (0.0.0.0, or 255.255.255.255 without broadcast) is refused before the port opens,
    // and a UDP port that cannot be bound closes the port again: both leave the bridge off
    // (EUSUError). A port that cannot be opened leaves it on, as the ticked box stays.
    void SwitchOn(const std::string& host, std::uint16_t udpPort);
    // Switches on for a run without a user: the port, then the UDP side; a device that
    // is not there (or cannot be opened yet) is awaited as a lost one is. Throws only what a
    // user must mend: a port held by another program, a UDP port that cannot be bound.
    void SwitchOnOrAwait(const std::string& host, std::uint16_t udpPort);
    // Ends forwarding and any wait, and closes the port.
    void SwitchOff();
    bool On() const { return on_; }
    // Another port was chosen; the port already carries its name.
    void PortChosen();
    // The informative line for an error of the bridge's parts (empty when none).
    std::string Hint(const std::exception& error) const;
    // Ends a wait for the device, without switching off.
    void StopWaiting();
    // Ends the wait and closes the port (errors go to the application), as a closing
    // window does, without switching off.
    void Close();

    // A short line for the state now: forwarding, waiting for the device, off.
    std::string StatusLine() const;

    void Loaded() override;

private:
    // Throws the error a send would give when no datagram can reach `host`.
    void CheckTarget(const std::string& host) const;
    void StartSending(const std::string& host, std::uint16_t udpPort);
    void PortOpened();
    void PortClosed();
    void DeviceLost();
    void Tell(Event event, const std::string& detail = {});
    std::string ForwardingLine() const;

    TComPort* port_ = nullptr;
    TUdpSockUtil* udp_ = nullptr;
    // Reads the port and sends on; touches neither the port nor udp when destroyed.
    std::unique_ptr<Forwarder> forwarder_;
    // Reopens the port when its device is back after a loss; touches no part when destroyed.
    std::unique_ptr<PortRecovery> recovery_;
    std::function<bool()> broadcastChoice_;
    std::function<void()> onOpened_;
    std::function<void()> onClosed_;
    EventHandler onEvent_;
    bool on_ = false;
    bool waiting_ = false;  // told DeviceGone, not yet DeviceBack
    std::uint16_t udpPort_ = 0;
};
