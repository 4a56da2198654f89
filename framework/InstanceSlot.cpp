#include "framework/InstanceSlot.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

TInstanceSlot::TInstanceSlot(const std::string& name, int count)
{
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        // The leading NUL puts the name in the abstract namespace: no file, no leftover.
        const std::string place = name + "." + std::to_string(::getuid()) + "." + std::to_string(i);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t length = std::min(place.size(), sizeof address.sun_path - 1);
        std::memcpy(address.sun_path + 1, place.data(), length);
        const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            fd_ = fd;
            index_ = i;
            return;
        }
        ::close(fd);
    }
}

TInstanceSlot::~TInstanceSlot()
{
    if (fd_ >= 0)
        ::close(fd_);
}
