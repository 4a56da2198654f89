#pragma once
// The benchmark's own network: a private namespace for the sender and a peer
// namespace for the receiver, joined by a veth pair. Nothing leaves the machine.
#include <cstdint>
#include <stdexcept>

namespace bench {

// Addresses inside the two namespaces.
inline constexpr const char* kSenderAddress = "10.77.0.1";
inline constexpr const char* kPeerAddress = "10.77.0.2";

// Raised when this process may not make network namespaces.
struct NamespacesUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class BenchNet {
public:
    // Moves the calling process into a fresh private namespace (inside a user namespace
    // of its own when not root) and makes the peer. Call before any thread starts.
    // mtu > 0: both ends of the pair get it (the kernel's default is 1500).
    explicit BenchNet(int mtu = 0);
    // Removes the veth pair; both namespaces go with their last reference.
    ~BenchNet();
    BenchNet(const BenchNet&) = delete;
    BenchNet& operator=(const BenchNet&) = delete;

    // A UDP socket made inside the peer namespace, bound to kPeerAddress:port.
    int PeerUdpSocket(std::uint16_t port) const;

private:
    void InPeer(void (*fn)(void*), void* arg) const;

    int ownNs_ = -1;
    int peerNs_ = -1;
};

}  // namespace bench
