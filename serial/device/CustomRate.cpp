// The kernel's own termios header clashes with the C library's, so it lives alone here.
#include "serial/device/CustomRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

static_assert(NCCS == serial::detail::kKernelControlChars);

namespace serial::detail {

int ApplyWithCustomRate(int fd, const PlainTermios& settings, std::uint32_t rate)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)  // keeps the line discipline as it is
        return errno;
    t.c_iflag = settings.iflag;
    t.c_oflag = settings.oflag;
    t.c_lflag = settings.lflag;
    t.c_cflag = (settings.cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER | (BOTHER << IBSHIFT);
    for (int i = 0; i < NCCS; ++i)
        t.c_cc[i] = settings.cc[i];
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int ReadLineSpeeds(int fd, std::uint32_t& inRate, std::uint32_t& outRate)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    inRate = t.c_ispeed;
    outRate = t.c_ospeed;
    return 0;
}

int RewriteLineSettings(int fd)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

}  // namespace serial::detail
