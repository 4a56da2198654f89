#pragma once
// The socket layer: BSD sockets behind the Windows Sockets 1.1 calls the UDP component
// makes, with their constants, results and error codes. Tests may replace it.
#include <cstdint>
#include <string>
#include <vector>

class TMessageTarget;

namespace udp {

using TSocket = std::uint32_t;
constexpr TSocket INVALID_SOCKET = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;
constexpr std::uint32_t ADDR_NONE = 0xFFFFFFFFu;  // INADDR_NONE; a macro on Linux

constexpr int WS_AF_INET = 2;
constexpr int WS_SOCK_DGRAM = 2;
constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_BROADCAST = 0x20;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_CLOSE = 0x20;

// Windows Sockets error codes (the ones the layer produces).
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAEDQUOT = 10069,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    // Name lookups.
    WSAHOST_NOT_FOUND = 11001,  // the name server says the name does not exist
    WSATRY_AGAIN = 11002,       // no answer: no name server reached, or a time-out
    WSANO_RECOVERY = 11003,     // the lookup failed otherwise
    WSANO_DATA = 11004,         // the name exists but has no IPv4 address
};

// IPv4 socket address as the calls take it: 16 bytes, port and address in network order.
struct TSockAddrIn {
    std::uint16_t sin_family = 0;
    std::uint16_t sin_port = 0;
    std::uint32_t sin_addr = 0;
    char sin_zero[8] = {};
};

// One datagram of a batch send: Len bytes at Buf.
struct TUdpDatagram {
    const void* Buf = nullptr;
    int Len = 0;
};

// An IPv4 network of an interface: the interface's name, its address there, the network's
// broadcast address (dotted text) and the prefix length.
struct TLocalNetwork {
    std::string interface;
    std::string address;
    std::string broadcast;
    int prefix = 0;
};

// Datagrams one batch send takes at the most; a longer batch is sent in part.
constexpr int kMaxBatch = 64;

// What WSAStartup fills in.
struct TWSAData {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

// Wakes a thread asleep in AwaitRoom (an eventfd): set from any thread, set until Reset.
class TRoomWake {
public:
    // Throws std::system_error when the system cannot make one (descriptors exhausted).
    TRoomWake();
    ~TRoomWake();
    TRoomWake(const TRoomWake&) = delete;
    TRoomWake& operator=(const TRoomWake&) = delete;
    void Set();
    void Reset();
    int Fd() const { return fd_; }  // readable while set

private:
    int fd_;
};

// While one lives on a thread, a send refused there for want of room arms no FD_WRITE and no
// pause: that thread waits for room itself, in AwaitRoom, and the loop is not woken for it.
class TOwnRoomWait {
public:
    TOwnRoomWait();
    ~TOwnRoomWait();
    TOwnRoomWait(const TOwnRoomWait&) = delete;
    TOwnRoomWait& operator=(const TOwnRoomWait&) = delete;

private:
    bool outer_;
};

// Where SelectEvents delivers: called on the registering thread's loop, straight from the
// socket's notifier. `event` is FD_READ or FD_WRITE with `code` 0, or 0 with the Windows Sockets
// code of an error the socket had pending.
class TSocketEvents {
public:
    virtual void SocketEvent(long event, int code) = 0;

protected:
    ~TSocketEvents() = default;
};

// The calls, virtual so that a test can override one and inject a result.
class SocketLayer {
public:
    virtual ~SocketLayer() = default;

    // 0 on success, else the error code itself; counts references.
    virtual int WSAStartup(std::uint16_t version, TWSAData* data);
    // 0, or SOCKET_ERROR with the code in WSAGetLastError.
    virtual int WSACleanup();
    // A close-on-exec socket, or INVALID_SOCKET.
    virtual TSocket Socket(int af, int type, int protocol);
    virtual int Bind(TSocket s, const TSockAddrIn* name, int nameLen);
    // The address and port `s` is bound to (port 0 before a bind); *nameLen at least 16.
    virtual int GetSockName(TSocket s, TSockAddrIn* name, int* nameLen);
    // Only SOL_SOCKET / SO_BROADCAST (Windows values) is known.
    virtual int SetSockOpt(TSocket s, int level, int optName, const void* optVal, int optLen);
    // Bytes sent, or SOCKET_ERROR; a negative len is refused with WSAEINVAL, the target
    // 0.0.0.0 with WSAEADDRNOTAVAIL, as Windows Sockets do (Linux would deliver it here).
    virtual int SendTo(TSocket s, const void* buf, int len, int flags, const TSockAddrIn* to, int toLen);
    // Takes the next datagram waiting at `s` into buf[0..len): its length, with its sender in
    // `from` (when given; *fromLen at least 16); SOCKET_ERROR with WSAEWOULDBLOCK when none is
    // waiting, or with WSAEMSGSIZE when it was longer than `len` (taken all the same, its rest
    // dropped), as Windows Sockets do. Each call re-enables the FD_READ of a registration, which
    // then comes again while a datagram waits. Reports receivers sent back for earlier datagrams
    // are taken, as sends take them; when none waits, a report that set no error is left to the
    // error notifier of a SelectEvents registration, where there is one.
    virtual int RecvFrom(TSocket s, void* buf, int len, int flags, TSockAddrIn* from, int* fromLen);
    // The leading datagrams (at most kMaxBatch) to one target in one system call: how many
    // were sent (at least 1), or SOCKET_ERROR with the first datagram's code. No Windows
    // Sockets call; the code rules are SendTo's.
    // `to` null: to the target `s` is connected to (Connect), with no route look-up per datagram.
    virtual int SendToBatch(TSocket s, const TUdpDatagram* datagrams, int count, int flags, const TSockAddrIn* to,
                            int toLen);
    // Ties `s` to one target (`to` null: unties it): sends may then leave the target out, and
    // the system drops datagrams from anyone else. 0, or SOCKET_ERROR with the code (say,
    // WSAENETUNREACH while no route leads there). No Windows Sockets call.
    virtual int Connect(TSocket s, const TSockAddrIn* to, int toLen);
    // `len` bytes to one target in one system call, cut by the kernel into datagrams of
    // `segment` bytes, the last one shorter (UDP segmentation offload): `len`, or SOCKET_ERROR
    // with the code (WSAEMSGSIZE, WSAEINVAL, WSAENOPROTOOPT, EIO where the path or the kernel
    // refuses it). No Windows Sockets call; the code rules are SendTo's.
    virtual int SendToSegmented(TSocket s, const void* buf, int len, int segment, int flags, const TSockAddrIn* to,
                                int toLen);
    // A count that grows whenever the system announces a change of its links, addresses or
    // routes (what the path to a target depends on); one non-blocking look per call.
    virtual std::uint64_t RouteChanges();
    // Sleeps until `s` has room for a datagram (`pauseMs` -1), or, where the queue that had no
    // room tells nothing when it has (ENOBUFS: a queue on the way out), until `pauseMs` have
    // passed; either way no longer than until `wake` is set. 1 when a send may go again, 0 when
    // woken, SOCKET_ERROR. Reports receivers sent back meanwhile are taken, as sends take them.
    virtual int AwaitRoom(TSocket s, const TRoomWake& wake, int pauseMs);
    // Also cancels a notification registration of the socket.
    virtual int CloseSocket(TSocket s);
    // Registers `s` (made non-blocking) for `events` posted to `window` as `msg`
    // on the calling thread's loop; msg 0 and events 0 cancel.
    virtual int WSAAsyncSelect(TSocket s, TMessageTarget* window, unsigned msg, long events);
    // As WSAAsyncSelect, with the same one-shot rules, but each event goes straight to `sink`:
    // no message, no look-up. The socket's error queue and pending error are looked at only when
    // the socket reports one (its exceptional state, armed with FD_READ and FD_WRITE), not at
    // every event; a pending error is told on its own, once. Null and events 0 cancel.
    virtual int SelectEvents(TSocket s, TSocketEvents* sink, long events);
    // On the registering thread, while another thread sends on `s`: `leave` true keeps the
    // loop's hands off the socket's error queue and pending error, which that thread's sends
    // take; false gives them back to the registration.
    virtual void LeaveReports(TSocket s, bool leave);
    // Dotted text to an address in network order, ADDR_NONE when not numeric.
    virtual std::uint32_t InetAddr(const std::string& text);
    // The IPv4 networks of the interfaces that are up and can broadcast, those with a broadcast
    // address, in the system's order: 0, or SOCKET_ERROR with the code. No Windows Sockets call.
    virtual int LocalNetworks(std::vector<TLocalNetwork>* networks);
    // The IPv4 addresses of the interfaces that are up, any kind, in network order: 0, or
    // SOCKET_ERROR with the code. No Windows Sockets call.
    virtual int LocalAddresses(std::vector<std::uint32_t>* addresses);
    // IPv4 lookup of `name` (empty: asked with a null name, which gives the loopback
    // address); true with the first address in network order, else false with the code
    // (WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN, WSANO_RECOVERY).
    virtual bool GetHostByName(const std::string& name, std::uint32_t* firstAddress);

    // A descriptor that turns readable when the system announces a change of its links,
    // addresses or routes; -1 when it cannot listen. Closed with CloseRouteEvents.
    static int OpenRouteEvents();
    // Takes what it announced, without waiting; true when anything was (or was lost).
    static bool TakeRouteEvents(int fd);
    static void CloseRouteEvents(int fd);

    // The code of the calling thread's last failure.
    static int WSAGetLastError();
    static void WSASetLastError(int code);
};

// The layer in use.
SocketLayer& Sockets();
// Replaces the layer (null restores the default); returns the one replaced.
SocketLayer* SetSockets(SocketLayer* layer);

// errno to Windows Sockets code; an errno without a code of its own is passed as is.
int WsaCodeOf(int errnoValue);
// Windows Sockets code back to the errno it stands for.
int ErrnoOf(int wsaCode);
// The system's message text for a Windows Sockets code: that of the errno behind the
// calling thread's last failure when it had this code, else of the code's own errno.
std::string SocketErrorText(int wsaCode);

std::uint16_t Htons(std::uint16_t value);

}  // namespace udp
