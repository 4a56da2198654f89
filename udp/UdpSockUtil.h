#pragma once
// TUdpSockUtil: sends a buffer as one UDP datagram to an IPv4 target or as a broadcast
// (255.255.255.255 or one network's), can listen on a local port with socket notifications.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Component.h"
#include "framework/Exceptions.h"
#include "framework/MessageTarget.h"
#include "udp/SocketLayer.h"

// The message number socket notifications arrive with.
constexpr unsigned WM_SOCKETNOTIFY = 0x1667;

// The UDP component's exception: the message shown, and what a caller decides on without
// reading it: the Windows Sockets code (0 when none) and the API that failed ("" when none).
class EUSUError : public Exception {
public:
    explicit EUSUError(const std::string& message, int code = 0, std::string apiName = {})
        : Exception(message), code_(code), apiName_(std::move(apiName))
    {
    }
    int Code() const { return code_; }
    const std::string& ApiName() const { return apiName_; }

private:
    int code_;
    std::string apiName_;
};

// One datagram for SendBufs: Len bytes at Buf.
using TUdpDatagram = udp::TUdpDatagram;

// A datagram ReceiveBuf took: its length and its sender (address in network order, port in
// host order). Truncated: it was longer than the buffer, which holds its first Len bytes.
struct TUdpReceived {
    int Len = 0;
    std::uint32_t FromAddress = 0;
    std::uint16_t FromPort = 0;
    bool Truncated = false;
};

// OnReceive / OnWriteReady: the sender only.
using TUSUNotifyEvent = std::function<void(TObject* Sender)>;
// OnError: the sender and a Windows Sockets error code.
using TUSUErrorEvent = std::function<void(TObject* Sender, int Error)>;

class TUdpSockUtil : public TComponent, private udp::TSocketEvents {
public:
    // Takes a Windows Sockets reference of its own; nothing is opened yet.
    explicit TUdpSockUtil(TComponent* owner);
    // Unassigns the events, stops listening, closes both sockets, drops the reference.
    ~TUdpSockUtil() override;

    // Binds the unicast socket to LocalPort and registers it for notifications, which come
    // straight from the socket's notifiers to the events below.
    void Listen();
    // Cancels the registration; closes the socket when CloseInactiveSockets is set.
    void StopListen();
    // Sends Buf[0..Len) as one datagram; returns the bytes sent, 0 if nothing was sent.
    int SendBuf(const void* Buf, int Len, int Flags);
    // Sends the datagrams in order, unicast ones in one system call; returns how many were
    // sent, from the first. A failure is reported as SendBuf reports it, and only for the
    // first datagram of a call: a batch cut short returns its count, and the next call,
    // starting at the datagram that stopped it, reports or refuses that one. 0 without a
    // report: the first was refused as would-block or for want of buffers on the way out
    // (OnWriteReady comes when there is room, or after a pause when none can tell).
    // Broadcast sends just the first datagram, through SendBuf.
    int SendBufs(const TUdpDatagram* datagrams, int count, int Flags);
    // Sends Buf[0..Len) as datagrams of Segment bytes, the last one shorter, in one system
    // call that the kernel cuts (segmentation offload); unicast only, two datagrams or more.
    // Returns how many datagrams were sent, all of them; 0 without a report when held as
    // SendBufs holds them; -1 without a report when not done: the path refused the offload
    // (remembered for this target until the target or a route changes, and not tried
    // meanwhile) or the send failed otherwise. The caller then sends them with SendBufs,
    // which reports as always.
    int SendSegmented(const void* Buf, int Len, int Segment, int Flags);
    // Takes the next datagram waiting at the unicast socket into Buf[0..Len): true with what
    // it was; false when none is waiting, when there is no socket, or after a failure reported
    // as every call reports it. Each call arms OnReceive once more, the one-shot rule of
    // Windows Sockets: it comes again while a datagram waits. Until a call is made, it does not.
    bool ReceiveBuf(void* Buf, int Len, TUdpReceived& Received);
    // While a target refuses the offload, routes are looked at once per this many sends.
    static constexpr int SendsBetweenRouteLooks = 32;

    // On: unicast sends tie the socket to the target (connect) and then leave it out, which
    // spares the system a route look-up per datagram; the system drops datagrams from anyone
    // else meanwhile, so only for a sender that receives nothing. A send that fails unties it
    // (the address it sends from is picked anew) and the next one ties it again. Off (the
    // default) unties it at once.
    bool TieToTarget() const { return tieWanted_; }
    void SetTieToTarget(bool on);

    // On the registering thread: another thread sends from now on (true), or no longer. The
    // unicast socket is tied first where wanted, so that thread begins on a tie made here, and
    // the loop leaves the socket's error queue and pending error to that thread's sends.
    void SetSendingThread(bool on);

    // True while the unicast socket is registered for notifications.
    bool Active() const { return active_; }
    // Listen or StopListen, when the value changes.
    void SetActive(bool value);

    std::uint16_t LocalPort() const { return localPort_; }
    // Off by default: LocalPort 0 is refused by Listen. On: LocalPort 0 lets the system choose
    // the port, so that several senders can share one target port.
    bool AnyLocalPort() const { return anyLocalPort_; }
    void SetAnyLocalPort(bool on) { anyLocalPort_ = on; }
    // Re-binds (and re-listens when active) on the new port.
    void SetLocalPort(std::uint16_t value);
    bool CloseInactiveSockets() const { return closeInactiveSockets_; }
    // Switching it on closes every socket not in active use.
    void SetCloseInactiveSockets(bool value);
    const std::string& RemoteHost() const { return remoteHost_; }
    // Numeric text first, then a name lookup; an unresolvable name switches to broadcast.
    void SetRemoteHost(const std::string& value);
    // The error a send to an address no datagram can go to gives (0.0.0.0, or
    // 255.255.255.255 without broadcast): for refusing such a target before any send.
    static EUSUError UnreachableTargetError();
    // The component's exception for Windows Sockets `code` at `apiName`, worded as it words it.
    static EUSUError SocketError(int code, const char* apiName);
    std::uint16_t RemotePort() const { return remotePort_; }
    void SetRemotePort(std::uint16_t value) { remotePort_ = value; }
    bool Broadcast() const { return broadcast_; }
    // True also sets the target to 255.255.255.255; False changes nothing else.
    void SetBroadcast(bool value);
    // Where broadcast sends go: 255.255.255.255 (the default), or the broadcast address of one
    // network (see LocalNetworks). RemoteHost and RemoteAddress do not show it.
    const std::string& BroadcastAddress() const { return broadcastAddress_; }
    // Four decimal parts; other text is reported (WSAEINVAL) and changes nothing.
    void SetBroadcastAddress(const std::string& dotted);

    const TUSUNotifyEvent& OnReceive() const { return onReceive_; }
    void SetOnReceive(TUSUNotifyEvent handler) { onReceive_ = std::move(handler); }
    const TUSUNotifyEvent& OnWriteReady() const { return onWriteReady_; }
    void SetOnWriteReady(TUSUNotifyEvent handler) { onWriteReady_ = std::move(handler); }
    const TUSUErrorEvent& OnError() const { return onError_; }
    void SetOnError(TUSUErrorEvent handler) { onError_ = std::move(handler); }

    // The resolved target, network byte order.
    std::uint32_t RemoteAddress() const { return remoteAddress_; }
    // The sockets held, udp::INVALID_SOCKET when none (for tests and diagnostics).
    udp::TSocket ListenSocket() const { return listenSocket_; }
    // The port the unicast socket is bound to: the system's pick when LocalPort is 0; 0
    // while there is no socket.
    std::uint16_t BoundPort() const;
    udp::TSocket BroadcastSocket() const;
    // A WM_SOCKETNOTIFY message dispatched to the component is handled as the socket's own
    // notifications are.
    void Dispatch(TMessage& message) override;

private:
    enum class SendOutcome { Sent, WouldBlock, NoSocket };
    // SendBuf, telling also how it ended when it returns.
    int Send(const void* Buf, int Len, int Flags, SendOutcome& outcome);
    void MessageHandler(TMessage& message);
    // The listening socket's notification: OnError for a pending error, else the event's event.
    void SocketEvent(long event, int code) override;
    // The component's one error policy: OnError(code) when assigned, else EUSUError(message,
    // code, apiName).
    void ReportError(int code, const std::string& message, const char* apiName = "");
    int CheckSocketResult(int result, const char* apiName);
    void OpenSocket(udp::TSocket& socket, std::uint16_t port, bool withBroadcast);
    void ReleaseSocket(udp::TSocket& socket);
    void CloseIfInactive(udp::TSocket& socket);
    // Whether the unicast socket is tied to the target now, tying it where wanted and not yet.
    bool TiedToTarget(const udp::TSockAddrIn& target);
    void Untie();

    mutable std::recursive_mutex lock_;
    udp::TSocket listenSocket_ = udp::INVALID_SOCKET;
    std::uint16_t localPort_ = 0;
    bool anyLocalPort_ = false;
    bool active_ = false;
    udp::TSocket broadcastSocket_ = udp::INVALID_SOCKET;
    bool broadcast_ = false;
    std::string broadcastAddress_ = "255.255.255.255";
    std::uint32_t broadcastTarget_ = 0xFFFFFFFFu;  // network order
    std::string remoteHost_;
    std::uint32_t remoteAddress_ = 0xFFFFFFFFu;
    std::uint16_t remotePort_ = 0;
    bool closeInactiveSockets_ = false;
    bool tieWanted_ = false;
    // The target the unicast socket is tied to, or the one a tie was last tried for.
    bool tied_ = false;
    bool tieTried_ = false;
    std::uint32_t tieAddress_ = 0;
    std::uint16_t tiePort_ = 0;
    // The target that refused segmentation offload, and the route changes seen then.
    struct SegmentRefusal {
        bool refused = false;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        std::uint64_t routeChanges = 0;
        int untilLook = 0;  // refused sends left before routes are looked at again
    } segmentRefusal_;
    TUSUNotifyEvent onReceive_;
    TUSUNotifyEvent onWriteReady_;
    TUSUErrorEvent onError_;
};

// Windows Sockets start-up for the module and each component; raises EUSUError.
void StartupSockets();
// Drops one Windows Sockets reference; raises EUSUError.
void CleanupSockets();

// An IPv4 network of this machine: interface, address, broadcast address, prefix length.
using TLocalNetwork = udp::TLocalNetwork;
// The IPv4 networks of the interfaces that are up and can broadcast (only those with a
// broadcast address), as the system lists them now; raises EUSUError when it cannot.
std::vector<TLocalNetwork> LocalNetworks();
// True when `dotted` (four decimal parts) is the broadcast address of one of LocalNetworks();
// 255.255.255.255 is none. Raises as LocalNetworks does.
bool IsLocalBroadcast(const std::string& dotted);
// True when `dotted` (four decimal parts) is an address of this machine: 127.0.0.0/8, or an
// address of an interface that is up. Raises EUSUError when the interfaces cannot be listed.
bool IsLocalAddress(const std::string& dotted);

// The IPv4 address `host` (dotted or a name) stands for, as dotted text; empty when it
// stands for none, with the lookup's code in `failure` (0 when found).
std::string LookUpIPv4(const std::string& host, int* failure = nullptr);
// Whether a lookup that failed with `failure` may succeed later without anyone changing
// anything: no answer, or no network to ask over (not the name server's "no such name").
bool LookupMayPass(int failure);
