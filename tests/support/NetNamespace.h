#pragma once
// Private network namespaces for tests that send broadcasts or need a second host:
// nothing they send can reach the machine's own network.
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// Moves the calling thread into a new network namespace with lo up and a route for
// 255.255.255.255 via lo; false with the reason when that cannot be done or checked.
bool EnterPrivateNetNamespace(std::string* why);

// The same without a user namespace of its own: only where this process may make a network
// namespace itself (root), so file permissions mean what they meant. For a test main.
bool EnterOwnNetNamespace();

// Inode of the calling thread's network namespace, 0 if unknown.
std::uint64_t NetNamespaceInode();

// A peer namespace joined to the calling thread's (private) namespace by a veth pair,
// with a route that sends 255.255.255.255 to the peer. Removed on destruction.
class VethPeer {
public:
    // Refuses to run in the machine's own namespace; null with the reason on failure.
    static std::unique_ptr<VethPeer> Create(std::string* why);
    ~VethPeer();
    VethPeer(const VethPeer&) = delete;
    VethPeer& operator=(const VethPeer&) = delete;

    std::string LocalAddress() const { return "10.201.0.1"; }
    std::string PeerAddress() const { return "10.201.0.2"; }
    // A UDP socket inside the peer bound to `port` on 0.0.0.0 or on PeerAddress();
    // the caller owns the descriptor; -1 on failure.
    int OpenUdpSocketInPeer(std::uint16_t port, bool anyAddress);
    // Takes the local end of the link down or up (up restores the broadcast route).
    bool SetLinkUp(bool up, std::string* why = nullptr);
    // Sets the MTU of both ends of the link.
    bool SetMtu(int mtu, std::string* why = nullptr);
    // Shapes what leaves through the local end to `kbit` per second (a token bucket whose
    // queue outgrows any socket's, so it delays and never drops); removed with the link.
    bool ShapeOutgoing(int kbit, std::string* why = nullptr);
    // The same with a queue of only `queueBytes`: what does not fit is dropped on the way out.
    bool ShapeOutgoingWithQueue(int kbit, int queueBytes, std::string* why = nullptr);
    // Hands every datagram arriving at the peer to one CPU, the first this thread may run on.
    // Otherwise each CPU that passes datagrams over the link queues them on its own, and
    // datagrams sent from two CPUs (a shaped link sends from its timer too) can overtake.
    bool KeepOrder(std::string* why = nullptr);
    // A counter of the peer namespace's /proc/net/snmp ("Udp", "RcvbufErrors"); -1 when not found.
    long long PeerSnmpCounter(const std::string& group, const std::string& name) const;

private:
    VethPeer() = default;
    pid_t child_ = -1;    // holds the peer namespace
    int keepAlive_ = -1;  // the child lives until this pipe end closes
};

// A peer joined to a private network namespace that this process enters once, on the
// thread of its first caller; null with the reason, for a test to skip with.
std::unique_ptr<VethPeer> PeerInPrivateNetNamespace(std::string* why);

// A counter of the calling thread's namespace's /proc/net/snmp ("Udp", "SndbufErrors"); -1 when not found.
long long SnmpCounter(const std::string& group, const std::string& name);

// Runs a program (no shell) and waits for it; false with its error output on failure.
bool RunProgram(const std::initializer_list<std::string>& argv, std::string* why);
