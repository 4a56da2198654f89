#pragma once
// A bound UDP socket that tests read datagrams from, with bounded waits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>

class UdpReceiver {
public:
    // Takes ownership of a bound UDP descriptor.
    explicit UdpReceiver(int fd);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Binds a new socket to address:port (port 0: any free port); null with the reason.
    static std::unique_ptr<UdpReceiver> Open(const std::string& address, std::uint16_t port, std::string* why = nullptr);

    int Fd() const { return fd_; }
    // The local port the socket is bound to.
    std::uint16_t Port() const;
    // Waits up to `timeout` for one datagram; false when none came.
    bool Receive(std::string& bytes, sockaddr_in* from, std::chrono::milliseconds timeout);

private:
    int fd_;
};
