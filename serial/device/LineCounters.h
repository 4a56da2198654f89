#pragma once
// The driver's line counters (errors, breaks, modem-line changes) and what their growth means.
#include <cstdint>

namespace serial::detail {

struct LineCounters {
    std::uint32_t cts = 0, dsr = 0, ring = 0, dcd = 0;
    std::uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

// CE_* flags for the errors counted between two readings.
std::uint32_t ErrorsBetween(const LineCounters& before, const LineCounters& after);

// EV_* bits for what the driver counted between two readings.
std::uint32_t EventsBetween(const LineCounters& before, const LineCounters& after);

// Reads the counters; ENOTTY or EINVAL from a device that keeps none (a pseudo-terminal).
int ReadLineCounters(int fd, LineCounters& out);

}  // namespace serial::detail
