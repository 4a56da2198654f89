#include "framework/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string OneLine(std::string_view text)
{
    std::string line(text);
    // A newline would start an assignment of its own.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return line;
}

}  // namespace

ServiceNotify::ServiceNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket && *socket;
    if (!enabled_)
        return;
    // One socket for the whole run, sent to by address each time: a status per report would
    // otherwise cost a socket, a connect and a close. Other address kinds go through sd_notify.
    const std::size_t length = std::strlen(socket);
    if ((socket[0] == '/' || socket[0] == '@') && length < sizeof(address_.sun_path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0) {
            address_.sun_family = AF_UNIX;
            std::memcpy(address_.sun_path, socket, length);
            if (socket[0] == '@')
                address_.sun_path[0] = '\0';  // the abstract namespace
            // A path includes its terminating zero; an abstract name is exactly its bytes.
            addressLength_ = socklen_t(offsetof(sockaddr_un, sun_path) + length + (socket[0] == '/'));
        }
    }
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    interval_ = std::chrono::microseconds(usec / 2);
    keepAlive_ = std::make_unique<QTimer>();
    keepAlive_->setTimerType(Qt::PreciseTimer);
    keepAlive_->setInterval(std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(interval_), std::chrono::milliseconds(1)));
    QObject::connect(keepAlive_.get(), &QTimer::timeout, [this] {
        if (!alive_ || alive_())
            Send("WATCHDOG=1");
    });
    keepAlive_->start();
}

ServiceNotify::~ServiceNotify()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ServiceNotify::Send(const std::string& assignments) const
{
    // Nothing to do when the manager is gone.
    if (!enabled_)
        return;
    if (fd_ < 0) {
        sd_notify(0, assignments.c_str());
        return;
    }
    (void)::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

void ServiceNotify::Ready(std::string_view status)
{
    Send(status.empty() ? std::string("READY=1") : "READY=1\nSTATUS=" + OneLine(status));
}

void ServiceNotify::Status(std::string_view text) { Send("STATUS=" + OneLine(text)); }

void ServiceNotify::Reloading()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t usec = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotify::Stopping() { Send("STOPPING=1"); }
