#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "serial/device/CommDevice.h"

namespace {
std::atomic<std::uint64_t> lastStopId{0};
}

CommStopEvent::CommStopEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), id_(++lastStopId)
{
    // Without it no wait could ever be stopped: refuse, as a thread that cannot start is refused.
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CommStopEvent::~CommStopEvent()
{
    if (fd_ >= 0)
        close(fd_);
}

void CommStopEvent::Set()
{
    // Manual reset: only Reset reads the counter back, so the fd stays readable until then.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void CommStopEvent::Reset()
{
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

bool CommStopEvent::IsSet() const
{
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
