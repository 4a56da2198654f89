#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

PtyPair::PtyPair()
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slaveKeep_, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slaveKeep_, F_SETFD, FD_CLOEXEC);
    slavePath_ = name;
}

PtyPair::~PtyPair()
{
    CloseMaster();
    if (slaveKeep_ >= 0)
        close(slaveKeep_);
}

void PtyPair::Write(const void* data, std::size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(master_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("write to pty master failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void PtyPair::CloseMaster()
{
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}
