#include "BenchNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Process.h"

namespace bench {
namespace {

constexpr const char* kSenderLink = "brxb0";
constexpr const char* kPeerLink = "brxb1";
// Fixed addresses so that static neighbour entries spare the first datagrams an ARP wait.
constexpr const char* kSenderMac = "02:42:0a:4d:00:01";
constexpr const char* kPeerMac = "02:42:0a:4d:00:02";
// Large enough to hold a whole throughput run even if the reader stalls.
constexpr int kReceiveBuffer = 512 << 20;

[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void WriteFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("open " + path);
    ssize_t n = write(fd, text.data(), text.size());
    int saved = errno;
    close(fd);
    errno = saved;
    if (n != static_cast<ssize_t>(text.size()))
        Fail("write " + path);
}

// Without root: a user namespace of our own, in which we may make network namespaces.
void EnterUserNamespace()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        throw NamespacesUnavailable(
            std::string("cannot make a network namespace: not root, and no user namespace (") +
            std::strerror(errno) + ")");
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int OpenOwnNamespace()
{
    int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("open /proc/thread-self/ns/net");
    return fd;
}

}  // namespace

BenchNet::BenchNet(int mtu)
{
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM)
            Fail("unshare(CLONE_NEWNET)");
        EnterUserNamespace();
    }
    ownNs_ = OpenOwnNamespace();
    if (unshare(CLONE_NEWNET) != 0)
        Fail("unshare(CLONE_NEWNET) for the peer");
    peerNs_ = OpenOwnNamespace();
    if (setns(ownNs_, CLONE_NEWNET) != 0)
        Fail("setns back to the private namespace");

    const std::string ip = FindProgram("ip");
    const std::string peerPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peerNs_);
    // The peer namespace file is reached by path; ip opens it itself.
    RunCommand({ip, "link", "set", "lo", "up"});
    RunCommand({ip, "link", "add", kSenderLink, "address", kSenderMac, "type", "veth", "peer", "name",
                kPeerLink, "address", kPeerMac, "netns", peerPath});
    RunCommand({ip, "addr", "add", std::string(kSenderAddress) + "/24", "dev", kSenderLink});
    RunCommand({ip, "neigh", "add", kPeerAddress, "lladdr", kPeerMac, "dev", kSenderLink, "nud", "permanent"});
    RunCommand({ip, "link", "set", "lo", "up"}, peerNs_);
    RunCommand({ip, "addr", "add", std::string(kPeerAddress) + "/24", "dev", kPeerLink}, peerNs_);
    RunCommand({ip, "neigh", "add", kSenderAddress, "lladdr", kSenderMac, "dev", kPeerLink, "nud", "permanent"},
               peerNs_);
    if (mtu > 0) {
        RunCommand({ip, "link", "set", kSenderLink, "mtu", std::to_string(mtu)});
        RunCommand({ip, "link", "set", kPeerLink, "mtu", std::to_string(mtu)}, peerNs_);
    }
    // Peer end first: the sending end then gets its carrier, and its queue, at once.
    RunCommand({ip, "link", "set", kPeerLink, "up"}, peerNs_);
    RunCommand({ip, "link", "set", kSenderLink, "up"});
}

BenchNet::~BenchNet()
{
    try {
        RunCommand({FindProgram("ip"), "link", "del", kSenderLink});
    } catch (...) {
        // The namespaces, and the pair with them, still go when the process ends.
    }
    close(peerNs_);
    close(ownNs_);
}

void BenchNet::InPeer(void (*fn)(void*), void* arg) const
{
    if (setns(peerNs_, CLONE_NEWNET) != 0)
        Fail("setns to the peer namespace");
    fn(arg);
    if (setns(ownNs_, CLONE_NEWNET) != 0)
        Fail("setns back to the private namespace");
}

int BenchNet::PeerUdpSocket(std::uint16_t port) const
{
    struct Args {
        std::uint16_t port;
        int fd = -1;
        int error = 0;
        const char* step = "";
    } args{port};
    // A socket keeps the namespace it was made in, whichever thread uses it later.
    InPeer(
        [](void* p) {
            auto* a = static_cast<Args*>(p);
            a->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (a->fd < 0) {
                a->error = errno;
                a->step = "socket";
                return;
            }
            int size = kReceiveBuffer;
            if (setsockopt(a->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(a->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(a->port);
            inet_pton(AF_INET, kPeerAddress, &addr.sin_addr);
            if (bind(a->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                a->error = errno;
                a->step = "bind";
                close(a->fd);
                a->fd = -1;
            }
        },
        &args);
    if (args.fd < 0) {
        errno = args.error;
        Fail(std::string("receiver ") + args.step);
    }
    return args.fd;
}

}  // namespace bench
