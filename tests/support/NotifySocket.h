#pragma once
// A stand-in for systemd's notification socket: an AF_UNIX datagram socket the test binds
// in a fresh folder; its path is the NOTIFY_SOCKET for the code or child under test.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

class NotifySocket {
public:
    NotifySocket();  // throws std::runtime_error when it cannot bind
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return path_; }
    int Fd() const { return fd_; }
    // The next message (one datagram: "READY=1\nSTATUS=..."), waiting at most `timeout`
    // (zero: only what has arrived); nullopt when none came.
    std::optional<std::string> Next(std::chrono::milliseconds timeout);
    // Reads messages until one holds the assignment `line` ("READY=1", "STATUS=...")
    // and returns that message; nullopt at the time-out.
    std::optional<std::string> AwaitLine(const std::string& line, std::chrono::milliseconds timeout);
    // The next message with STATUS=`state`, with or without the traffic counts after it.
    std::optional<std::string> AwaitStatus(const std::string& state, std::chrono::milliseconds timeout);
    // Every message read so far, in order.
    const std::vector<std::string>& Seen() const { return seen_; }

    // The assignments of one message, one per line.
    static std::vector<std::string> Lines(const std::string& message);

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};
