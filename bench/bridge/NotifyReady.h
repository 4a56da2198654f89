#pragma once
// A service manager's notification socket for a contender that tells it is ready with
// sd_notify (READY=1) rather than a line on stdout. Children started while it lives are
// given it as NOTIFY_SOCKET.
#include <string>

class NotifyReady {
public:
    NotifyReady();   // binds an abstract socket of its own and sets NOTIFY_SOCKET
    ~NotifyReady();  // closes it; NOTIFY_SOCKET is unset by then (ForgetInEnvironment)
    NotifyReady(const NotifyReady&) = delete;
    NotifyReady& operator=(const NotifyReady&) = delete;

    bool Bound() const { return fd_ >= 0; }
    // The children started from here on are not told of it.
    static void ForgetInEnvironment();
    // Waits until a message holds READY=1, then closes the socket; false at the time-out.
    bool AwaitReady(int timeoutMs);

private:
    int fd_ = -1;
};
