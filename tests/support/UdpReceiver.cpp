#include "tests/support/UdpReceiver.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

UdpReceiver::UdpReceiver(int fd) : fd_(fd) {}

UdpReceiver::~UdpReceiver()
{
    if (fd_ >= 0)
        close(fd_);
}

std::unique_ptr<UdpReceiver> UdpReceiver::Open(const std::string& address, std::uint16_t port, std::string* why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why)
            *why = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (why)
            *why = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<UdpReceiver>(fd);
}

std::uint16_t UdpReceiver::Port() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool UdpReceiver::Receive(std::string& bytes, sockaddr_in* from, std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    char buffer[65536];
    sockaddr_in source{};
    socklen_t len = sizeof source;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &len);
    if (n < 0)
        return false;
    bytes.assign(buffer, static_cast<size_t>(n));
    if (from)
        *from = source;
    return true;
}
