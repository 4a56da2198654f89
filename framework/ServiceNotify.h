#pragma once
// Telling systemd how a service run stands (sd_notify): ready, status, reloading, stopping,
// and watchdog keep-alives. Without NOTIFY_SOCKET every call does nothing. One socket serves
// the whole run, so a notification needs no new descriptor.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

class QTimer;

class ServiceNotify {
public:
    // Reads the environment once. With WATCHDOG_USEC meant for this process, a timer on the
    // calling thread's loop sends a keep-alive every half interval; otherwise there is no
    // timer at all.
    ServiceNotify();
    ~ServiceNotify();
    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;

    bool Enabled() const { return enabled_; }
    // READY=1, with STATUS= in the same message when `status` is not empty. Also ends a reload.
    void Ready(std::string_view status = {});
    // STATUS=, one line: control characters become blanks.
    void Status(std::string_view text);
    // RELOADING=1 (with the monotonic time newer managers ask for); Ready() once reloaded.
    void Reloading();
    void Stopping();
    // The keep-alive period; zero when there is none.
    std::chrono::microseconds KeepAliveInterval() const { return interval_; }
    // Asked before each keep-alive: none is sent while it says false, so that the manager
    // ends a run that is stuck though its loop goes on.
    void SetKeepAliveCheck(std::function<bool()> alive) { alive_ = std::move(alive); }

private:
    void Send(const std::string& assignments) const;

    bool enabled_ = false;
    int fd_ = -1;  // opened once; -1: sd_notify opens its own each time
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds interval_{0};
    std::unique_ptr<QTimer> keepAlive_;
    std::function<bool()> alive_;
};
