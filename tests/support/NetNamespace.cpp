#include "tests/support/NetNamespace.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* const kLocalIf = "brxveth0";
const char* const kPeerIf = "brxveth1";

std::uint64_t InodeOf(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    return st.st_ino;
}

void SetWhy(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
}

bool BringLoopbackUp(std::string* why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetWhy(why, std::string("socket: ") + std::strerror(errno));
        return false;
    }
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags |= IFF_UP;
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    if (!ok)
        SetWhy(why, std::string("lo up: ") + std::strerror(errno));
    close(fd);
    return ok;
}

// A counter from an snmp file of /proc: pairs of lines, the names, then the values.
long long SnmpCounterIn(const std::string& path, const std::string& group, const std::string& name)
{
    std::ifstream file(path);
    std::string names, values;
    while (std::getline(file, names) && std::getline(file, values)) {
        std::istringstream n(names), v(values);
        std::string key, value;
        n >> key;
        v >> value;
        if (key != group + ":")
            continue;
        while (n >> key && v >> value)
            if (key == name)
                return std::stoll(value);
    }
    return -1;
}

}  // namespace

long long SnmpCounter(const std::string& group, const std::string& name)
{
    return SnmpCounterIn("/proc/thread-self/net/snmp", group, name);
}

std::uint64_t NetNamespaceInode() { return InodeOf("/proc/thread-self/ns/net"); }

bool RunProgram(const std::initializer_list<std::string>& argv, std::string* why)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        SetWhy(why, std::string("pipe: ") + std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string output;
    if (rc == 0) {
        char buf[512];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    std::string command;
    for (const auto& a : argv)
        command += (command.empty() ? "" : " ") + a;
    if (rc != 0) {
        SetWhy(why, command + ": " + std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        SetWhy(why, command + " failed: " + output);
        return false;
    }
    return true;
}

bool EnterPrivateNetNamespace(std::string* why)
{
    std::uint64_t before = NetNamespaceInode();
    if (before == 0) {
        SetWhy(why, "cannot read /proc/thread-self/ns/net");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        SetWhy(why, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
        return false;
    }
    std::uint64_t after = NetNamespaceInode();
    if (after == 0 || after == before) {
        SetWhy(why, "the network namespace did not change");
        return false;
    }
    if (!BringLoopbackUp(why))
        return false;
    return RunProgram({"ip", "route", "replace", "255.255.255.255", "dev", "lo"}, why);
}

bool EnterOwnNetNamespace()
{
    return unshare(CLONE_NEWNET) == 0 && BringLoopbackUp(nullptr) &&
           RunProgram({"ip", "route", "replace", "255.255.255.255", "dev", "lo"}, nullptr);
}

std::unique_ptr<VethPeer> VethPeer::Create(std::string* why)
{
    std::uint64_t own = NetNamespaceInode();
    if (own == 0 || own == InodeOf("/proc/1/ns/net")) {
        SetWhy(why, "not in a private network namespace: call EnterPrivateNetNamespace first");
        return nullptr;
    }
    int ready[2];
    int keep[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return SetWhy(why, "pipe"), nullptr;
    if (pipe2(keep, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return SetWhy(why, "pipe"), nullptr;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only system calls here: the parent has threads. Drop every inherited
        // descriptor but the two pipe ends, or the peer would hold a test's device
        // lock or pty master for as long as it lives.
        int low = std::min(ready[1], keep[0]);
        int high = std::max(ready[1], keep[0]);
        if (low > 3)
            close_range(3, static_cast<unsigned>(low - 1), 0);
        if (high - low > 1)
            close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
        close_range(static_cast<unsigned>(high + 1), ~0U, 0);
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        char c;
        while (read(keep[0], &c, 1) != 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(keep[0]);
    std::unique_ptr<VethPeer> peer(new VethPeer);
    peer->child_ = pid;
    peer->keepAlive_ = keep[1];
    if (pid < 0) {
        close(ready[0]);
        SetWhy(why, std::string("fork: ") + std::strerror(errno));
        return nullptr;
    }
    char ok = 0;
    ssize_t n = read(ready[0], &ok, 1);
    close(ready[0]);
    if (n != 1 || !ok) {
        SetWhy(why, "the peer could not make its network namespace");
        return nullptr;
    }

    std::string p = std::to_string(pid);
    std::string local = peer->LocalAddress() + "/24";
    std::string remote = peer->PeerAddress() + "/24";
    if (!RunProgram({"ip", "link", "add", kLocalIf, "type", "veth", "peer", "name", kPeerIf}, why) ||
        !RunProgram({"ip", "link", "set", kPeerIf, "netns", p}, why) ||
        !RunProgram({"ip", "addr", "add", local, "dev", kLocalIf}, why) ||
        !RunProgram({"nsenter", "-t", p, "-n", "ip", "addr", "add", remote, "dev", kPeerIf}, why) ||
        !RunProgram({"nsenter", "-t", p, "-n", "ip", "link", "set", "lo", "up"}, why) ||
        !RunProgram({"nsenter", "-t", p, "-n", "ip", "link", "set", kPeerIf, "up"}, why) ||
        !peer->SetLinkUp(true, why))
        return nullptr;
    return peer;
}

VethPeer::~VethPeer()
{
    std::string ignored;
    if (child_ > 0)
        RunProgram({"ip", "link", "del", kLocalIf}, &ignored);  // also removes the peer end
    if (keepAlive_ >= 0)
        close(keepAlive_);
    if (child_ > 0) {
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool VethPeer::SetLinkUp(bool up, std::string* why)
{
    if (!RunProgram({"ip", "link", "set", kLocalIf, up ? "up" : "down"}, why))
        return false;
    // Taking the link down drops its routes; the broadcast route comes back with it.
    return !up || RunProgram({"ip", "route", "replace", "255.255.255.255", "dev", kLocalIf}, why);
}

bool VethPeer::SetMtu(int mtu, std::string* why)
{
    const std::string m = std::to_string(mtu);
    return RunProgram({"ip", "link", "set", kLocalIf, "mtu", m}, why) &&
           RunProgram({"nsenter", "-t", std::to_string(child_), "-n", "ip", "link", "set", kPeerIf, "mtu", m}, why);
}

bool VethPeer::ShapeOutgoing(int kbit, std::string* why) { return ShapeOutgoingWithQueue(kbit, 4 << 20, why); }

bool VethPeer::ShapeOutgoingWithQueue(int kbit, int queueBytes, std::string* why)
{
    // A bucket of a millisecond's worth, at least 4 KiB: a fast rate is not held back by the
    // timer that refills a small one.
    const int burstBytes = std::max(4096, kbit / 8);
    return RunProgram({"tc", "qdisc", "replace", "dev", kLocalIf, "root", "tbf", "rate", std::to_string(kbit) + "kbit",
                       "burst", std::to_string(burstBytes), "limit", std::to_string(queueBytes)},
                      why);
}

bool VethPeer::KeepOrder(std::string* why)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return SetWhy(why, std::string("sched_getaffinity: ") + std::strerror(errno)), false;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    // A CPU mask as sysfs reads it: hex words of 32 bits, separated by commas.
    std::string mask;
    for (int word = cpu / 32; word >= 0; --word) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", word == cpu / 32 ? 1U << (cpu % 32) : 0U);
        if (!mask.empty())
            mask += ',';
        mask += hex;
    }
    // The peer's devices show in a sysfs mounted from its namespace: mounted in a mount
    // namespace of the command's own, gone with it.
    const std::string script = std::string("mount -t sysfs sysfs /sys && echo ") + mask + " > /sys/class/net/" +
                               kPeerIf + "/queues/rx-0/rps_cpus";
    // The peer's hardware address known before the first datagram: those queued while it is
    // looked up are let go when the answer comes, and can overtake later ones.
    const char* const mac = "02:42:0a:c9:00:02";
    const std::string p = std::to_string(child_);
    return RunProgram({"nsenter", "-t", p, "-n", "unshare", "-m", "--propagation", "private", "sh", "-c", script}, why) &&
           RunProgram({"nsenter", "-t", p, "-n", "ip", "link", "set", kPeerIf, "address", mac}, why) &&
           RunProgram({"ip", "neigh", "replace", PeerAddress(), "lladdr", mac, "dev", kLocalIf, "nud", "permanent"}, why);
}

std::unique_ptr<VethPeer> PeerInPrivateNetNamespace(std::string* why)
{
    static std::string failure;
    static const bool entered = EnterPrivateNetNamespace(&failure);
    if (!entered) {
        SetWhy(why, "cannot make a private network namespace: " + failure);
        return nullptr;
    }
    std::string reason;
    auto peer = VethPeer::Create(&reason);
    if (!peer)
        SetWhy(why, "cannot make a peer namespace: " + reason);
    return peer;
}

long long VethPeer::PeerSnmpCounter(const std::string& group, const std::string& name) const
{
    // /proc/<pid>/net shows the namespace of that process: the child holding the peer's.
    return child_ > 0 ? SnmpCounterIn("/proc/" + std::to_string(child_) + "/net/snmp", group, name) : -1;
}

int VethPeer::OpenUdpSocketInPeer(std::uint16_t port, bool anyAddress)
{
    int result = -1;
    std::string path = "/proc/" + std::to_string(child_) + "/ns/net";
    in_addr_t address = anyAddress ? htonl(INADDR_ANY) : inet_addr(PeerAddress().c_str());
    // A socket keeps the namespace it was made in: a thread joins the peer, makes it, ends.
    std::thread maker([&] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (setns(ns, CLONE_NEWNET) == 0) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = address;
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                result = fd;
            else if (fd >= 0)
                close(fd);
        }
        close(ns);
    });
    maker.join();
    return result;
}
