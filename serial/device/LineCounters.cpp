/*
 * Turns growth in the driver's line counters into flag bits. ReadLineCounters takes a snapshot,
 * and ErrorsBetween and EventsBetween each run two snapshots through Grown with their own table.
 * Nothing is stored here, so the caller keeps the earlier snapshot.
 */
#include "serial/device/LineCounters.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "serial/device/CommDevice.h"

namespace serial::detail {

namespace {

struct Mapping {
    std::uint32_t LineCounters::*counter;
    std::uint32_t flag;
};

// Unsigned differences, so a counter that wraps still counts as grown.
template <std::size_t N>
std::uint32_t Grown(const Mapping (&table)[N], const LineCounters& before, const LineCounters& after)
{
    // Only whether a counter moved matters: a rise of 1 or of 50 sets the same bit.
    std::uint32_t bits = 0;
    for (const Mapping& m : table)
        if (after.*m.counter - before.*m.counter != 0)
            bits |= m.flag;
    return bits;
}

constexpr Mapping kErrors[] = {
    {&LineCounters::frame, CE_FRAME},   {&LineCounters::overrun, CE_OVERRUN},
    {&LineCounters::parity, CE_RXPARITY}, {&LineCounters::brk, CE_BREAK},
    {&LineCounters::bufOverrun, CE_RXOVER},
};

// Four counters share EV_ERR, so frame and parity growing together still give one bit; a break has
// its own bit and does not raise EV_ERR.
constexpr Mapping kEvents[] = {
    {&LineCounters::frame, EV_ERR}, {&LineCounters::overrun, EV_ERR}, {&LineCounters::parity, EV_ERR},
    {&LineCounters::bufOverrun, EV_ERR}, {&LineCounters::brk, EV_BREAK}, {&LineCounters::cts, EV_CTS},
    {&LineCounters::dsr, EV_DSR}, {&LineCounters::ring, EV_RING}, {&LineCounters::dcd, EV_RLSD},
};

}  // namespace

std::uint32_t ErrorsBetween(const LineCounters& before, const LineCounters& after)
{
    return Grown(kErrors, before, after);
}

std::uint32_t EventsBetween(const LineCounters& before, const LineCounters& after)
{
    return Grown(kEvents, before, after);
}

// `out` is written only once the ioctl has succeeded, so a failure leaves the caller's earlier
// values intact.
int ReadLineCounters(int fd, LineCounters& out)
{
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0)
        return errno;
    // The kernel's fields are signed ints; as unsigned, a step from 0x7FFFFFFF to 0x80000000 is a
    // difference of 1, not a signed overflow.
    out.cts = static_cast<std::uint32_t>(ic.cts);
    out.dsr = static_cast<std::uint32_t>(ic.dsr);
    out.ring = static_cast<std::uint32_t>(ic.rng);
    out.dcd = static_cast<std::uint32_t>(ic.dcd);
    out.frame = static_cast<std::uint32_t>(ic.frame);
    out.overrun = static_cast<std::uint32_t>(ic.overrun);
    out.parity = static_cast<std::uint32_t>(ic.parity);
    out.brk = static_cast<std::uint32_t>(ic.brk);
    out.bufOverrun = static_cast<std::uint32_t>(ic.buf_overrun);
    return 0;
}

}  // namespace serial::detail
