/*
 * Turns the three read time-out fields and a byte count into a ReadPlan, testing the two special
 * combinations of the maximum value first because the general sum would misread them.
 */
#include "serial/device/ReadTimeouts.h"

namespace serial::detail {

namespace {
constexpr std::uint32_t kMax = 0xFFFFFFFF;
}

ReadPlan PlanRead(const COMMTIMEOUTS& t, std::uint32_t count)
{
    ReadPlan plan;
    if (t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        plan.immediate = true;
        return plan;
    }
    if (t.ReadIntervalTimeout == kMax && t.ReadTotalTimeoutMultiplier == kMax && t.ReadTotalTimeoutConstant != 0 &&
        t.ReadTotalTimeoutConstant != kMax) {
        // Bytes waiting end the read at once; otherwise it waits up to the constant for the first.
        plan.returnOnAny = true;
        plan.totalMs = t.ReadTotalTimeoutConstant;
        return plan;
    }
    // Widened to 64 bits before multiplying so a large count cannot wrap: 10 ms per byte for 100
    // bytes plus 50 gives 1050 ms.
    const std::uint64_t total =
        std::uint64_t(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    if (total > 0)
        plan.totalMs = total;
    if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMax)
        plan.gapMs = t.ReadIntervalTimeout;
    return plan;
}

}  // namespace serial::detail
