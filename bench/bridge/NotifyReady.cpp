#include "NotifyReady.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

NotifyReady::NotifyReady()
{
    static std::atomic<int> serial{0};
    const std::string name = "brixel-bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: the leading NUL; nothing to remove afterwards.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
}

NotifyReady::~NotifyReady()
{
    if (fd_ >= 0)
        close(fd_);
}

void NotifyReady::ForgetInEnvironment() { unsetenv("NOTIFY_SOCKET"); }

bool NotifyReady::AwaitReady(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer - 1, 0);
        if (n <= 0)
            continue;
        // Appended piece by piece: a concatenation here trips a false -Wrestrict in GCC 12.
        std::string message(1, '\n');
        message.append(buffer, std::size_t(n));
        message += '\n';
        if (message.find("\nREADY=1\n") != std::string::npos) {
            // Nothing reads on: the statuses a bridge sends while traffic flows would fill the
            // queue, and a full queue blocks the sender's loop (as a manager that stopped
            // reading would). Closed, they fail at once.
            close(fd_);
            fd_ = -1;
            return true;
        }
    }
    return false;
}
