#include "udp/UdpSockUtil.h"

#include <algorithm>
#include <cstring>

#include <cstdio>

#include "framework/Application.h"

using namespace udp;

namespace {

constexpr std::uint16_t kWinsockVersion = 0x0101;
constexpr long kNotifyEvents = FD_READ | FD_WRITE | FD_CLOSE;
constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;
constexpr const char* kBroadcastText = "255.255.255.255";

const char* const kSocketErrorFormat = "Windows-Socket-Fehler: %s (%d), bei API '%s'";
const char* const kNoSocketText = "Es kann kein neuer Socket erzeugt werden";
const char* const kListenPortZeroText = "UDP-Listen mit Port 0 nicht unterstützt!";
const char* const kBadBroadcastAddressText = "Ungültige Broadcast-Adresse: ";

std::string SocketErrorMessage(int code, const char* apiName)
{
    std::string text = SocketErrorText(code);
    int size = std::snprintf(nullptr, 0, kSocketErrorFormat, text.c_str(), code, apiName);
    std::string message(static_cast<size_t>(size), '\0');
    std::snprintf(message.data(), message.size() + 1, kSocketErrorFormat, text.c_str(), code, apiName);
    return message;
}

// Four decimal parts of 0..255 without leading zeros (the platform's parse would take
// "010" as octal and "10.1" as 10.0.0.1); false for any other text.
bool ParseDotted(const std::string& text, std::uint32_t& networkOrder)
{
    unsigned char parts[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != '.'))
            return false;
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + unsigned(text[at++] - '0');
        const std::size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        parts[i] = static_cast<unsigned char>(value);
    }
    if (at != text.size())
        return false;
    std::memcpy(&networkOrder, parts, sizeof networkOrder);  // the first part first
    return true;
}

// Calls a copy: a handler may reassign or clear its own event while it runs.
template <class Handler, class... Args>
void Raise(const Handler& handler, Args... args)
{
    Handler call = handler;
    call(args...);
}

// Filled by the module's start-up and kept for the program's life; nobody reads it.
TWSAData startupData;

// The module holds Windows Sockets from its first component to program end, besides each
// component. Taken on first use, so that a failure is that component's exception, not a
// throw before main.
struct ModuleSockets {
    ModuleSockets() { StartupSockets(); }
    ~ModuleSockets()
    {
        try {
            CleanupSockets();
        } catch (...) {
            // Nobody is left to tell at program end.
        }
    }
};

void HoldModuleSockets() { static ModuleSockets moduleSockets; }

}  // namespace

void StartupSockets()
{
    int code = Sockets().WSAStartup(kWinsockVersion, &startupData);
    if (code != 0)
        throw EUSUError(SocketErrorMessage(code, "WSAStartup"), code, "WSAStartup");
}

void CleanupSockets()
{
    if (Sockets().WSACleanup() != 0) {
        int code = SocketLayer::WSAGetLastError();
        throw EUSUError(SocketErrorMessage(code, "WSACleanup"), code, "WSACleanup");
    }
}

TUdpSockUtil::TUdpSockUtil(TComponent* owner) : TComponent(owner)
{
    HoldModuleSockets();
    StartupSockets();
}

TUdpSockUtil::~TUdpSockUtil()
{
    onReceive_ = nullptr;
    onWriteReady_ = nullptr;
    onError_ = nullptr;
    // A destructor cannot raise: each step's error goes to the top-level handler and
    // the remaining steps still run, so nothing is left open.
    Application().Guard([this] { StopListen(); }, this);
    Application().Guard([this] { ReleaseSocket(listenSocket_); }, this);
    Application().Guard([this] { ReleaseSocket(broadcastSocket_); }, this);
    Application().Guard([] { CleanupSockets(); }, this);
}

int TUdpSockUtil::CheckSocketResult(int result, const char* apiName)
{
    if (result == 0)
        return 0;
    int code = SocketLayer::WSAGetLastError();
    if (code != WSAEWOULDBLOCK)
        ReportError(code, SocketErrorMessage(code, apiName), apiName);
    return code;
}

void TUdpSockUtil::ReportError(int code, const std::string& message, const char* apiName)
{
    if (!onError_)
        throw EUSUError(message, code, apiName);
    Raise(onError_, this, code);
}

void TUdpSockUtil::ReleaseSocket(TSocket& socket)
{
    if (socket == INVALID_SOCKET)
        return;
    // Marked none first: a failed close must not leave the field naming a dead socket.
    TSocket closing = socket;
    socket = INVALID_SOCKET;
    if (&socket == &listenSocket_)
        tied_ = tieTried_ = false;
    CheckSocketResult(Sockets().CloseSocket(closing), "CloseSocket");
}

void TUdpSockUtil::OpenSocket(TSocket& socket, std::uint16_t port, bool withBroadcast)
{
    if (socket != INVALID_SOCKET)
        return;
    socket = Sockets().Socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (socket == INVALID_SOCKET) {
        ReportError(SocketLayer::WSAGetLastError(), kNoSocketText, "Socket");
        return;
    }

    // Reports a failed step, then closes the socket whichever way it was reported.
    auto failed = [&](int result, const char* apiName) {
        if (result == 0)
            return false;
        try {
            CheckSocketResult(result, apiName);
        } catch (...) {
            ReleaseSocket(socket);
            throw;
        }
        ReleaseSocket(socket);
        return true;
    };

    TSockAddrIn local;
    local.sin_family = WS_AF_INET;
    local.sin_port = Htons(port);
    local.sin_addr = 0;
    if (failed(Sockets().Bind(socket, &local, sizeof local), "Bind"))
        return;
    if (withBroadcast) {
        const std::int32_t on = -1;
        failed(Sockets().SetSockOpt(socket, WS_SOL_SOCKET, WS_SO_BROADCAST, &on, sizeof on), "SetSockOpt");
    }
}

void TUdpSockUtil::CloseIfInactive(TSocket& socket)
{
    if (closeInactiveSockets_ && (&socket != &listenSocket_ || !active_))
        ReleaseSocket(socket);
}

void TUdpSockUtil::Listen()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    active_ = false;
    if (localPort_ == 0 && !anyLocalPort_) {
        ReportError(WSAEINVAL, kListenPortZeroText);
        return;
    }
    OpenSocket(listenSocket_, localPort_, false);
    if (listenSocket_ == INVALID_SOCKET)
        return;

    // Reported as the registration it stands for always was.
    const int result = Sockets().SelectEvents(listenSocket_, this, kNotifyEvents);
    if (result == 0) {
        active_ = true;
        return;
    }
    CheckSocketResult(result, "WSAAsyncSelect");
}

void TUdpSockUtil::StopListen()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (active_) {
        active_ = false;
        try {
            CheckSocketResult(Sockets().SelectEvents(listenSocket_, nullptr, 0), "WSAAsyncSelect");
        } catch (...) {
            // The socket is let go all the same.
            CloseIfInactive(listenSocket_);
            throw;
        }
    }
    CloseIfInactive(listenSocket_);
}

void TUdpSockUtil::SetActive(bool value)
{
    if (value == active_)
        return;
    if (value)
        Listen();
    else
        StopListen();
}

void TUdpSockUtil::SetLocalPort(std::uint16_t value)
{
    if (value == localPort_)
        return;
    localPort_ = value;
    bool wasActive = active_;
    if (wasActive)
        StopListen();
    ReleaseSocket(listenSocket_);
    if (wasActive)
        Listen();
}

void TUdpSockUtil::SetCloseInactiveSockets(bool value)
{
    if (value == closeInactiveSockets_)
        return;
    closeInactiveSockets_ = value;
    CloseIfInactive(listenSocket_);
    CloseIfInactive(broadcastSocket_);
}

void TUdpSockUtil::SetBroadcast(bool value)
{
    broadcast_ = value;
    if (value) {
        remoteAddress_ = kAllBits;
        remoteHost_ = kBroadcastText;
    }
}

void TUdpSockUtil::SetBroadcastAddress(const std::string& dotted)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::uint32_t address = 0;
    if (!ParseDotted(dotted, address)) {
        // Shown cut short, control characters replaced: a NUL would end the message there.
        std::string shown;
        for (char c : dotted.substr(0, 64))
            shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        ReportError(WSAEINVAL, kBadBroadcastAddressText + ("'" + shown + "'"), "SetBroadcastAddress");
        return;
    }
    broadcastAddress_ = dotted;
    broadcastTarget_ = address;
}

EUSUError TUdpSockUtil::SocketError(int code, const char* apiName)
{
    return EUSUError(SocketErrorMessage(code, apiName), code, apiName);
}

EUSUError TUdpSockUtil::UnreachableTargetError()
{
    return EUSUError(SocketErrorMessage(WSAEADDRNOTAVAIL, "SendTo"), WSAEADDRNOTAVAIL, "SendTo");
}

void TUdpSockUtil::SetRemoteHost(const std::string& value)
{
    if (value == remoteHost_)
        return;
    // The platform's parse gives all bits set for this one too: it is named here.
    if (value == kBroadcastText) {
        SetBroadcast(true);
        return;
    }
    remoteHost_ = value;
    remoteAddress_ = Sockets().InetAddr(value);
    if (remoteAddress_ != ADDR_NONE)
        return;
    std::uint32_t address = 0;
    if (Sockets().GetHostByName(value, &address))
        remoteAddress_ = address;
    else
        SetBroadcast(true);
}

int TUdpSockUtil::SendBuf(const void* Buf, int Len, int Flags)
{
    SendOutcome outcome;
    return Send(Buf, Len, Flags, outcome);
}

int TUdpSockUtil::Send(const void* Buf, int Len, int Flags, SendOutcome& outcome)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    outcome = SendOutcome::NoSocket;
    TSocket& socket = broadcast_ ? broadcastSocket_ : listenSocket_;
    int result = 0;
    try {
        if (socket == INVALID_SOCKET) {
            if (broadcast_)
                OpenSocket(socket, 0, true);
            else
                OpenSocket(socket, localPort_, false);
        }
        if (socket != INVALID_SOCKET) {
            TSockAddrIn target;
            target.sin_family = WS_AF_INET;
            target.sin_port = Htons(remotePort_);
            target.sin_addr = broadcast_ ? broadcastTarget_ : remoteAddress_;
            result = Sockets().SendTo(socket, Buf, Len, Flags, &target, sizeof target);
            outcome = SendOutcome::Sent;
            if (result == SOCKET_ERROR) {
                result = 0;
                outcome = SendOutcome::WouldBlock;
                int code = SocketLayer::WSAGetLastError();
                // A queue on the way out that had no room is a full socket queue too: the
                // datagram waits for FD_WRITE.
                if (code != WSAEWOULDBLOCK && code != WSAENOBUFS) {
                    ReportError(code, SocketErrorMessage(code, "SendTo"), "SendTo");
                    // OnError took it: the caller must not go on as if the datagram had left.
                    Abort();
                }
            }
        }
    } catch (...) {
        CloseIfInactive(socket);
        throw;
    }
    CloseIfInactive(socket);
    return result;
}

int TUdpSockUtil::SendBufs(const TUdpDatagram* datagrams, int count, int Flags)
{
    if (count <= 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A broadcast socket lives for one datagram; a missing socket is made by SendBuf.
    if (!broadcast_ && listenSocket_ != INVALID_SOCKET) {
        TSockAddrIn target;
        target.sin_family = WS_AF_INET;
        target.sin_port = Htons(remotePort_);
        target.sin_addr = remoteAddress_;
        const bool tied = TiedToTarget(target);
        const int sent =
            Sockets().SendToBatch(listenSocket_, datagrams, count, Flags, tied ? nullptr : &target, sizeof target);
        if (sent > 0) {
            CloseIfInactive(listenSocket_);
            return sent;
        }
        const int code = SocketLayer::WSAGetLastError();
        // A tied socket keeps the address it sent from when it was tied, which may be gone
        // now: the retry below picks one anew, and the next send ties again. A full queue is
        // no such failure.
        if (tieWanted_ && code != WSAEWOULDBLOCK && code != WSAENOBUFS) {
            Untie();
            SocketLayer::WSASetLastError(code);
        }
        // The first one was refused: SendBuf tries it again and reports as it always does.
    }
    SendOutcome outcome;
    Send(datagrams[0].Buf, datagrams[0].Len, Flags, outcome);
    // No socket could be made and OnError was told: ended as a failed send is.
    if (outcome == SendOutcome::NoSocket)
        Abort();
    return outcome == SendOutcome::Sent ? 1 : 0;
}

void TUdpSockUtil::SetTieToTarget(bool on)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    tieWanted_ = on;
    if (!on)
        Untie();
}

void TUdpSockUtil::SetSendingThread(bool on)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (listenSocket_ == INVALID_SOCKET)
        return;
    if (on && !broadcast_) {
        TSockAddrIn target;
        target.sin_family = WS_AF_INET;
        target.sin_port = Htons(remotePort_);
        target.sin_addr = remoteAddress_;
        TiedToTarget(target);
    }
    Sockets().LeaveReports(listenSocket_, on);
}

bool TUdpSockUtil::TiedToTarget(const TSockAddrIn& target)
{
    if (!tieWanted_)
        return false;
    if (tieTried_ && tieAddress_ == remoteAddress_ && tiePort_ == remotePort_)
        return tied_;
    // Untied first: a tie to another target would keep the address it sent from.
    Untie();
    tieTried_ = true;
    tieAddress_ = remoteAddress_;
    tiePort_ = remotePort_;
    tied_ = Sockets().Connect(listenSocket_, &target, sizeof target) == 0;
    return tied_;
}

void TUdpSockUtil::Untie()
{
    // A failed try is tried again at the next send.
    tieTried_ = false;
    if (!tied_)
        return;
    tied_ = false;
    if (listenSocket_ != INVALID_SOCKET)
        Sockets().Connect(listenSocket_, nullptr, 0);
}

int TUdpSockUtil::SendSegmented(const void* Buf, int Len, int Segment, int Flags)
{
    if (Segment <= 0 || Len <= Segment)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (broadcast_ || listenSocket_ == INVALID_SOCKET)
        return -1;
    SegmentRefusal& r = segmentRefusal_;
    if (r.refused && r.address == remoteAddress_ && r.port == remotePort_) {
        // Routes are looked at only now and then: the look is a system call of its own.
        if (--r.untilLook > 0)
            return -1;
        r.untilLook = SendsBetweenRouteLooks;
        if (Sockets().RouteChanges() == r.routeChanges)
            return -1;
    }
    r.refused = false;
    TSockAddrIn target;
    target.sin_family = WS_AF_INET;
    target.sin_port = Htons(remotePort_);
    target.sin_addr = remoteAddress_;
    const int sent = Sockets().SendToSegmented(listenSocket_, Buf, Len, Segment, Flags, &target, sizeof target);
    // A datagram send goes out whole or not at all.
    if (sent > 0) {
        CloseIfInactive(listenSocket_);
        return (Len + Segment - 1) / Segment;
    }
    const int code = sent == SOCKET_ERROR ? SocketLayer::WSAGetLastError() : 0;
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS)
        return 0;
    if (code == WSAEMSGSIZE || code == WSAEINVAL || code == EIO || code == WSAENOPROTOOPT || code == WSAEOPNOTSUPP)
        r = {true, remoteAddress_, remotePort_, Sockets().RouteChanges(), SendsBetweenRouteLooks};
    return -1;
}

std::uint16_t TUdpSockUtil::BoundPort() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (listenSocket_ == udp::INVALID_SOCKET)
        return 0;
    udp::TSockAddrIn name;
    int length = sizeof name;
    if (Sockets().GetSockName(listenSocket_, &name, &length) != 0)
        return 0;
    return Htons(name.sin_port);  // the same swap turns it back
}

udp::TSocket TUdpSockUtil::BroadcastSocket() const
{
    // A thread that sends may make and close it meanwhile.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return broadcastSocket_;
}

bool TUdpSockUtil::ReceiveBuf(void* Buf, int Len, TUdpReceived& Received)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Received = TUdpReceived{};
    if (listenSocket_ == INVALID_SOCKET)
        return false;
    TSockAddrIn from;
    int fromLen = sizeof from;
    const int got = Sockets().RecvFrom(listenSocket_, Buf, Len, 0, &from, &fromLen);
    const int code = got == SOCKET_ERROR ? SocketLayer::WSAGetLastError() : 0;
    if (got == SOCKET_ERROR && code != WSAEMSGSIZE) {
        CheckSocketResult(got, "RecvFrom");
        return false;
    }
    Received.Len = code == WSAEMSGSIZE ? Len : got;
    Received.FromAddress = from.sin_addr;
    Received.FromPort = Htons(from.sin_port);  // the same swap turns it back
    Received.Truncated = code == WSAEMSGSIZE;
    return true;
}

void TUdpSockUtil::MessageHandler(TMessage& message)
{
    if (message.Msg != WM_SOCKETNOTIFY)
        return;
    SocketEvent(static_cast<long>(message.LParam & 0xFFFF),
                static_cast<int>((static_cast<std::uintptr_t>(message.LParam) >> 16) & 0xFFFF));
}

void TUdpSockUtil::SocketEvent(long event, int code)
{
    if (code != 0) {
        ReportError(code, SocketErrorMessage(code, "MessageHandler"), "MessageHandler");
        return;
    }
    if (event == FD_READ) {
        if (onReceive_)
            Raise(onReceive_, this);
    } else if (event == FD_WRITE) {
        if (onWriteReady_)
            Raise(onWriteReady_, this);
    }
}

void TUdpSockUtil::Dispatch(TMessage& message)
{
    if (message.Msg == WM_SOCKETNOTIFY)
        MessageHandler(message);
    else
        TComponent::Dispatch(message);
}

std::vector<TLocalNetwork> LocalNetworks()
{
    std::vector<TLocalNetwork> networks;
    if (Sockets().LocalNetworks(&networks) != 0) {
        int code = SocketLayer::WSAGetLastError();
        throw EUSUError(SocketErrorMessage(code, "LocalNetworks"), code, "LocalNetworks");
    }
    return networks;
}

bool LookupMayPass(int failure)
{
    // Not the name server's own answer that there is no such name, or no IPv4 address for it,
    // which stands until someone changes the name or the zone.
    return failure == udp::WSATRY_AGAIN || failure == udp::WSANO_RECOVERY;
}

bool IsLocalBroadcast(const std::string& dotted)
{
    std::uint32_t wanted = 0;
    if (!ParseDotted(dotted, wanted))
        return false;
    for (const auto& network : LocalNetworks()) {
        std::uint32_t broadcast = 0;
        if (ParseDotted(network.broadcast, broadcast) && broadcast == wanted)
            return true;
    }
    return false;
}

bool IsLocalAddress(const std::string& dotted)
{
    std::uint32_t wanted = 0;
    if (!ParseDotted(dotted, wanted))
        return false;
    unsigned char first = 0;
    std::memcpy(&first, &wanted, 1);  // network order: the first part first
    if (first == 127)
        return true;
    std::vector<std::uint32_t> addresses;
    if (Sockets().LocalAddresses(&addresses) != 0) {
        int code = SocketLayer::WSAGetLastError();
        throw EUSUError(SocketErrorMessage(code, "LocalAddresses"), code, "LocalAddresses");
    }
    return std::find(addresses.begin(), addresses.end(), wanted) != addresses.end();
}

std::string LookUpIPv4(const std::string& host, int* failure)
{
    if (failure)
        *failure = udp::WSAHOST_NOT_FOUND;
    if (host.empty())
        return {};
    std::uint32_t address = Sockets().InetAddr(host);
    // The platform's parse gives all bits set for the broadcast address too.
    if (address == ADDR_NONE && host != "255.255.255.255") {
        // A layer that says no more than false says the name is not there.
        SocketLayer::WSASetLastError(udp::WSAHOST_NOT_FOUND);
        if (!Sockets().GetHostByName(host, &address)) {
            if (failure)
                *failure = SocketLayer::WSAGetLastError();
            return {};
        }
    }
    if (failure)
        *failure = 0;
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);  // network order: the first part first
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}
