#include "tests/support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

NotifySocket::NotifySocket()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "brixel-notify-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ + "/notify";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("notify socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string why = std::strerror(errno);
        if (fd_ >= 0)
            close(fd_);
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("cannot bind the notify socket: " + why);
    }
}

NotifySocket::~NotifySocket()
{
    close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n >= 0) {
            seen_.emplace_back(buffer, static_cast<std::size_t>(n));
            return seen_.back();
        }
        if (errno != EAGAIN && errno != EINTR)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) == 0)
            return std::nullopt;
    }
}

std::optional<std::string> NotifySocket::AwaitLine(const std::string& line, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (const auto message = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
        const auto lines = Lines(*message);
        if (std::find(lines.begin(), lines.end(), line) != lines.end())
            return message;
    }
    return std::nullopt;
}

std::optional<std::string> NotifySocket::AwaitStatus(const std::string& state, std::chrono::milliseconds timeout)
{
    const std::string line = "STATUS=" + state, counted = line + " \u00b7 ";
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (const auto message = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
        for (const std::string& l : Lines(*message))
            if (l == line || l.rfind(counted, 0) == 0)
                return message;
    }
    return std::nullopt;
}

std::vector<std::string> NotifySocket::Lines(const std::string& message)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string::npos)
            end = message.size();
        if (end > at)
            lines.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
