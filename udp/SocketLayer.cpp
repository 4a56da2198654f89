#include "udp/SocketLayer.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "framework/SysError.h"
#include "udp/AsyncSelect.h"

namespace udp {
namespace {

struct ErrnoCode {
    int errnoValue;
    int wsaCode;
};

// The first errno listed for a code is the one its text comes from.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EDQUOT, WSAEDQUOT},
};

struct LastError {
    int code = 0;
    int errnoValue = 0;
    int lookupValue = 0;  // getaddrinfo's, for a failed lookup
};
thread_local LastError lastError;

int FailWithErrno(int errnoValue)
{
    lastError = {WsaCodeOf(errnoValue), errnoValue};
    return SOCKET_ERROR;
}

int FailWithCode(int code)
{
    SocketLayer::WSASetLastError(code);
    return SOCKET_ERROR;
}

sockaddr_in ToNative(const TSockAddrIn& a)
{
    sockaddr_in n{};
    n.sin_family = a.sin_family;
    n.sin_port = a.sin_port;
    n.sin_addr.s_addr = a.sin_addr;
    return n;
}

// The target of a send as the kernel takes it; false with the code set when refused.
bool SendTarget(const TSockAddrIn* to, int toLen, sockaddr_in& native)
{
    if (!to || toLen < static_cast<int>(sizeof(TSockAddrIn)))
        return FailWithCode(WSAEFAULT), false;
    // Windows Sockets refuse it; Linux would deliver it to this host.
    if (to->sin_addr == 0)
        return FailWithErrno(EADDRNOTAVAIL), false;
    native = ToNative(*to);
    return true;
}

// Set while a TOwnRoomWait lives on this thread.
thread_local bool ownRoomWait = false;

// A refused send arms the FD_WRITE that tells when there is room again. A queue on the way
// out that dropped the datagram (ENOBUFS) gives no sign when it has room: FD_WRITE comes
// after a pause instead. A thread that waits for room itself arms neither.
int FailedSend(TSocket s, int errnoValue)
{
    if (ownRoomWait)
        return FailWithErrno(errnoValue);
    if (errnoValue == EAGAIN || errnoValue == EWOULDBLOCK)
        detail::SendWouldBlock(s);
    else if (errnoValue == ENOBUFS || errnoValue == ENOMEM)
        detail::SendNoBuffers(s);
    return FailWithErrno(errnoValue);
}

// Sends with `send`, which returns what the system call did. An error a receiver sent back
// for an earlier datagram (port unreachable and the like) sits in the error queue and fails
// the next send once; it is not this datagram's, so it is taken and the send made again.
// A receive meets such an error the same way. `lookWhenEmpty` false: a would-block is taken as
// it is, when someone else takes the reports that wait without an error (see RecvFrom).
template <class Send>
int SendPastReportedErrors(int fd, Send send, bool lookWhenEmpty = true)
{
    int result;
    for (int attempt = 0;; ++attempt) {
        do
            result = send();
        while (result < 0 && errno == EINTR);
        if (result >= 0 || attempt == 3)
            break;
        const int error = errno;
        if ((!lookWhenEmpty && (error == EAGAIN || error == EWOULDBLOCK)) || !detail::DrainErrorQueue(fd)) {
            errno = error;
            break;
        }
    }
    return result;
}

std::mutex startupMutex;
int startupCount = 0;

int Fd(TSocket s) { return static_cast<int>(s); }

SocketLayer& DefaultLayer()
{
    static SocketLayer layer;  // made on first use: module start-up code may come first
    return layer;
}
std::atomic<SocketLayer*> currentLayer{nullptr};  // null: the default layer

}  // namespace

int WsaCodeOf(int errnoValue)
{
    for (const auto& e : kErrnoCodes)
        if (e.errnoValue == errnoValue)
            return e.wsaCode;
    return errnoValue;
}

int ErrnoOf(int wsaCode)
{
    for (const auto& e : kErrnoCodes)
        if (e.wsaCode == wsaCode)
            return e.errnoValue;
    return wsaCode;
}

std::string SocketErrorText(int wsaCode)
{
    if (lastError.code == wsaCode && lastError.lookupValue != 0)
        return lastError.lookupValue == EAI_SYSTEM ? SysErrorMessage(lastError.errnoValue)
                                                   : std::string(::gai_strerror(lastError.lookupValue));
    switch (wsaCode) {
    case WSAHOST_NOT_FOUND: return ::gai_strerror(EAI_NONAME);
    case WSATRY_AGAIN: return ::gai_strerror(EAI_AGAIN);
    case WSANO_RECOVERY: return ::gai_strerror(EAI_FAIL);
    case WSANO_DATA: return ::gai_strerror(EAI_NODATA);
    default: break;
    }
    if (lastError.code == wsaCode && lastError.errnoValue != 0)
        return SysErrorMessage(lastError.errnoValue);
    return SysErrorMessage(ErrnoOf(wsaCode));
}

std::uint16_t Htons(std::uint16_t value) { return htons(value); }

int SocketLayer::WSAGetLastError() { return lastError.code; }

void SocketLayer::WSASetLastError(int code) { lastError = {code, ErrnoOf(code) != code ? ErrnoOf(code) : 0}; }

int SocketLayer::WSAStartup(std::uint16_t version, TWSAData* data)
{
    // Version 1.1 and later; the low byte is the major version.
    if ((version & 0xFF) < 1 || ((version & 0xFF) == 1 && (version >> 8) < 1))
        return WSAVERNOTSUPPORTED;
    if (!data)
        return WSAEFAULT;
    *data = TWSAData{};
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::strcpy(data->szDescription, "BSD sockets");
    std::strcpy(data->szSystemStatus, "Running");
    std::lock_guard<std::mutex> guard(startupMutex);
    ++startupCount;
    return 0;
}

int SocketLayer::WSACleanup()
{
    std::lock_guard<std::mutex> guard(startupMutex);
    if (startupCount == 0)
        return FailWithCode(WSANOTINITIALISED);
    --startupCount;
    return 0;
}

TSocket SocketLayer::Socket(int af, int type, int protocol)
{
    if (af != WS_AF_INET)
        return FailWithCode(WSAEAFNOSUPPORT), INVALID_SOCKET;
    if (type != WS_SOCK_DGRAM)
        return FailWithCode(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return FailWithErrno(errno), INVALID_SOCKET;
    // Without it a datagram that a queue on the way out drops is reported as sent.
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        const int error = errno;
        ::close(fd);
        return FailWithErrno(error), INVALID_SOCKET;
    }
    return static_cast<TSocket>(fd);
}

int SocketLayer::Bind(TSocket s, const TSockAddrIn* name, int nameLen)
{
    if (!name || nameLen < static_cast<int>(sizeof(TSockAddrIn)))
        return FailWithCode(WSAEFAULT);
    sockaddr_in native = ToNative(*name);
    if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0)
        return FailWithErrno(errno);
    return 0;
}

int SocketLayer::GetSockName(TSocket s, TSockAddrIn* name, int* nameLen)
{
    if (!name || !nameLen || *nameLen < static_cast<int>(sizeof(TSockAddrIn)))
        return FailWithCode(WSAEFAULT);
    sockaddr_in native{};
    socklen_t length = sizeof native;
    if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return FailWithErrno(errno);
    *name = {};
    name->sin_family = static_cast<std::uint16_t>(native.sin_family);
    name->sin_port = native.sin_port;
    name->sin_addr = native.sin_addr.s_addr;
    *nameLen = static_cast<int>(sizeof(TSockAddrIn));
    return 0;
}

int SocketLayer::SetSockOpt(TSocket s, int level, int optName, const void* optVal, int optLen)
{
    if (level != WS_SOL_SOCKET || optName != WS_SO_BROADCAST)
        return FailWithCode(WSAENOPROTOOPT);
    if (!optVal || optLen < static_cast<int>(sizeof(int)))
        return FailWithCode(WSAEFAULT);
    int on = 0;
    std::memcpy(&on, optVal, sizeof on);
    on = on != 0;
    if (::setsockopt(Fd(s), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return FailWithErrno(errno);
    return 0;
}

int SocketLayer::SendTo(TSocket s, const void* buf, int len, int flags, const TSockAddrIn* to, int toLen)
{
    // Refused before the buffer is touched, as the platform refuses a bad length.
    if (len < 0)
        return FailWithCode(WSAEINVAL);
    sockaddr_in native;
    if (!SendTarget(to, toLen, native))
        return SOCKET_ERROR;
    const int sent = SendPastReportedErrors(Fd(s), [&] {
        return int(::sendto(Fd(s), buf, static_cast<size_t>(len), flags, reinterpret_cast<const sockaddr*>(&native),
                            sizeof native));
    });
    if (sent < 0)
        return FailedSend(s, errno);
    if (detail::AnyPauseGrown())
        detail::SendSucceeded(s);
    return sent;
}

int SocketLayer::RecvFrom(TSocket s, void* buf, int len, int flags, TSockAddrIn* from, int* fromLen)
{
    if (len < 0)
        return FailWithCode(WSAEINVAL);
    if (from && (!fromLen || *fromLen < static_cast<int>(sizeof(TSockAddrIn))))
        return FailWithCode(WSAEFAULT);
    // Whatever it ends with: the one-shot FD_READ is armed again by a receive. A receive that
    // finds none waiting fails with the socket's error when it has one; a report that set none
    // is left to a sink's error notifier, armed with it, where there is one and the reports are
    // not left to another thread's sends (LeaveReports).
    const bool reportsTaken = detail::Received(s);
    sockaddr_in native{};
    socklen_t nativeLen = sizeof native;
    // MSG_TRUNC: the datagram's own length, so that one cut short is told.
    const int got = SendPastReportedErrors(Fd(s), [&] {
        nativeLen = sizeof native;
        return int(::recvfrom(Fd(s), buf, static_cast<size_t>(len), flags | MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&native), &nativeLen));
    }, !reportsTaken);
    if (got < 0)
        return FailWithErrno(errno);
    if (from) {
        *from = TSockAddrIn{};
        from->sin_family = static_cast<std::uint16_t>(native.sin_family);
        from->sin_port = native.sin_port;
        from->sin_addr = native.sin_addr.s_addr;
        *fromLen = sizeof(TSockAddrIn);
    }
    if (got > len)
        return FailWithCode(WSAEMSGSIZE);
    return got;
}

int SocketLayer::SendToBatch(TSocket s, const TUdpDatagram* datagrams, int count, int flags, const TSockAddrIn* to,
                             int toLen)
{
    if (!datagrams || count <= 0)
        return FailWithCode(WSAEINVAL);
    sockaddr_in native;
    if (to && !SendTarget(to, toLen, native))
        return SOCKET_ERROR;
    sockaddr* name = to ? reinterpret_cast<sockaddr*>(&native) : nullptr;
    const socklen_t nameLen = to ? sizeof native : 0;
    int n = 0;
    // A bad length ends the batch before it: the next call starts there and fails on it.
    while (n < count && n < kMaxBatch && datagrams[n].Len >= 0)
        ++n;
    if (n == 0)
        return FailWithCode(WSAEINVAL);
    int sent;
    if (n == 1) {
        // The common small chunk: the plain call is the kernel's shorter path.
        sent = SendPastReportedErrors(Fd(s), [&] {
            return ::sendto(Fd(s), datagrams[0].Buf, static_cast<size_t>(datagrams[0].Len), flags, name, nameLen) < 0
                       ? -1
                       : 1;
        });
    } else {
        iovec parts[kMaxBatch];
        mmsghdr messages[kMaxBatch];
        for (int i = 0; i < n; ++i) {
            parts[i] = {const_cast<void*>(datagrams[i].Buf), static_cast<size_t>(datagrams[i].Len)};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = name;
            messages[i].msg_hdr.msg_namelen = nameLen;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        sent = SendPastReportedErrors(Fd(s),
                                      [&] { return ::sendmmsg(Fd(s), messages, static_cast<unsigned>(n), flags); });
    }
    // The kernel reports a datagram's error only when it is the first of the call.
    if (sent < 0)
        return FailedSend(s, errno);
    if (detail::AnyPauseGrown())
        detail::SendSucceeded(s);
    return sent;
}

int SocketLayer::Connect(TSocket s, const TSockAddrIn* to, int toLen)
{
    sockaddr_in native{};
    if (to && !SendTarget(to, toLen, native))
        return SOCKET_ERROR;
    if (!to)
        native.sin_family = AF_UNSPEC;
    if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0)
        return FailWithErrno(errno);
    return 0;
}

int SocketLayer::SendToSegmented(TSocket s, const void* buf, int len, int segment, int flags, const TSockAddrIn* to,
                                 int toLen)
{
    if (len < 0 || segment <= 0 || segment > 0xFFFF)
        return FailWithCode(WSAEINVAL);
    sockaddr_in native;
    if (!SendTarget(to, toLen, native))
        return SOCKET_ERROR;
    iovec part{const_cast<void*>(buf), static_cast<size_t>(len)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof native;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* option = CMSG_FIRSTHDR(&message);
    option->cmsg_level = SOL_UDP;
    option->cmsg_type = UDP_SEGMENT;
    option->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(option), &size, sizeof size);
    const int sent = SendPastReportedErrors(Fd(s), [&] { return int(::sendmsg(Fd(s), &message, flags)); });
    if (sent < 0)
        return FailedSend(s, errno);
    if (detail::AnyPauseGrown())
        detail::SendSucceeded(s);
    return sent;
}

int SocketLayer::OpenRouteEvents()
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool SocketLayer::TakeRouteEvents(int fd)
{
    char buffer[8192];
    bool any = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {  // ENOBUFS: announcements were lost
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

void SocketLayer::CloseRouteEvents(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

namespace {
// The kernel's announcements of link, address and route changes, read as they come.
class RouteWatch {
public:
    RouteWatch() : fd_(SocketLayer::OpenRouteEvents()) {}
    ~RouteWatch() { SocketLayer::CloseRouteEvents(fd_); }
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    std::uint64_t Changes()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Unwatched, every look counts as a change: what waits for one is tried again.
        if (fd_ < 0)
            return ++changes_;
        if (SocketLayer::TakeRouteEvents(fd_))
            ++changes_;
        return changes_;
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t changes_ = 0;
};
}  // namespace

std::uint64_t SocketLayer::RouteChanges()
{
    static RouteWatch watch;  // made on first use, for the program's life
    return watch.Changes();
}

TRoomWake::TRoomWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

TRoomWake::~TRoomWake() { ::close(fd_); }

void TRoomWake::Set()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void TRoomWake::Reset()
{
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

TOwnRoomWait::TOwnRoomWait() : outer_(std::exchange(ownRoomWait, true)) {}

TOwnRoomWait::~TOwnRoomWait() { ownRoomWait = outer_; }

int SocketLayer::AwaitRoom(TSocket s, const TRoomWake& wake, int pauseMs)
{
    const bool forRoom = pauseMs < 0;
    for (;;) {
        pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {forRoom ? Fd(s) : -1, POLLOUT, 0}};
        const int n = ::poll(fds, forRoom ? 2 : 1, forRoom ? -1 : pauseMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FailWithErrno(errno);
        }
        if (fds[0].revents)
            return 0;
        if (n == 0)
            return 1;  // the pause is over
        // A receiver's report in the error queue wakes the poll too: it concerns no one.
        if ((fds[1].revents & POLLERR) && detail::DrainErrorQueue(Fd(s)) && !(fds[1].revents & POLLOUT))
            continue;
        return 1;
    }
}

int SocketLayer::CloseSocket(TSocket s)
{
    detail::CancelNotifications(s);
    if (::close(Fd(s)) != 0)
        return FailWithErrno(errno);
    return 0;
}

int SocketLayer::WSAAsyncSelect(TSocket s, TMessageTarget* window, unsigned msg, long events)
{
    int code = detail::RegisterNotifications(Fd(s), s, window, msg, events);
    return code ? FailWithCode(code) : 0;
}

int SocketLayer::SelectEvents(TSocket s, TSocketEvents* sink, long events)
{
    int code = detail::RegisterEvents(Fd(s), s, sink, events);
    return code ? FailWithCode(code) : 0;
}

void SocketLayer::LeaveReports(TSocket s, bool leave) { detail::LeaveReports(s, leave); }

std::uint32_t SocketLayer::InetAddr(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return ADDR_NONE;
    return ::inet_addr(text.c_str());
}

int SocketLayer::LocalNetworks(std::vector<TLocalNetwork>* networks)
{
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return FailWithErrno(errno);
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, ::freeifaddrs);
    auto ipv4 = [](const sockaddr* a) { return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr); };
    auto dotted = [](std::uint32_t hostOrder) {
        in_addr a{htonl(hostOrder)};
        char text[INET_ADDRSTRLEN];
        return std::string(::inet_ntop(AF_INET, &a, text, sizeof text));
    };
    networks->clear();
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST))
            continue;
        const std::uint32_t address = ipv4(i->ifa_addr);
        const std::uint32_t mask = ipv4(i->ifa_netmask);
        const int prefix = std::popcount(mask);
        std::uint32_t broadcast = i->ifa_broadaddr ? ipv4(i->ifa_broadaddr) : address;
        // An address given without one is listed with itself as broadcast address; the kernel
        // still takes the network's highest address as one where the network has more than two.
        if (broadcast == address) {
            if (prefix >= 31)
                continue;
            broadcast = address | ~mask;
        }
        networks->push_back({i->ifa_name, dotted(address), dotted(broadcast), prefix});
    }
    return 0;
}

int SocketLayer::LocalAddresses(std::vector<std::uint32_t>* addresses)
{
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return FailWithErrno(errno);
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, ::freeifaddrs);
    addresses->clear();
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            addresses->push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    return 0;
}

bool SocketLayer::GetHostByName(const std::string& name, std::uint32_t* firstAddress)
{
    // A name with an embedded NUL would be looked up as a shorter, different name.
    if (name.find('\0') != std::string::npos) {
        lastError = {WSAHOST_NOT_FOUND, 0, 0};
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A null name needs a service; without AI_PASSIVE the answer is the loopback address.
    int rc = name.empty() ? ::getaddrinfo(nullptr, "0", &hints, &found)
                          : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        const int error = errno;
        switch (rc) {
        case EAI_NONAME: lastError = {WSAHOST_NOT_FOUND, 0, rc}; break;
        case EAI_NODATA:
        case EAI_ADDRFAMILY: lastError = {WSANO_DATA, 0, rc}; break;
        case EAI_AGAIN: lastError = {WSATRY_AGAIN, 0, rc}; break;
        case EAI_SYSTEM: lastError = {WSANO_RECOVERY, error, rc}; break;
        default: lastError = {WSANO_RECOVERY, 0, rc != 0 ? rc : EAI_FAIL}; break;
        }
        return false;
    }
    *firstAddress = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

SocketLayer& Sockets()
{
    SocketLayer* layer = currentLayer.load();
    return layer ? *layer : DefaultLayer();
}

SocketLayer* SetSockets(SocketLayer* layer)
{
    SocketLayer* previous = currentLayer.exchange(layer == &DefaultLayer() ? nullptr : layer);
    return previous ? previous : &DefaultLayer();
}

}  // namespace udp
