#pragma once
// How long a read may take under the device's read time-outs.
#include <cstdint>
#include <optional>

#include "serial/device/CommDevice.h"

namespace serial::detail {

struct ReadPlan {
    bool immediate = false;                 // return at once with what is waiting
    bool returnOnAny = false;               // the first bytes end the read
    std::optional<std::uint64_t> totalMs;   // bound for the whole read
    std::optional<std::uint32_t> gapMs;     // longest pause after the first byte
};
// Without a bound or gap (and not immediate) a read waits until `count` bytes have arrived.

// The plan for reading `count` bytes under `timeouts`.
ReadPlan PlanRead(const COMMTIMEOUTS& timeouts, std::uint32_t count);

}  // namespace serial::detail
