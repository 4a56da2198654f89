// The event-mask and error-flag tables.
#include "serial/ComEvents.h"

#include "serial/device/CommDevice.h"

namespace {

struct EventBit {
    TComEvent event;
    std::uint32_t mask;
};
// Both directions read this one table, so they stay each other's inverse for the listed events. An
// event without a row is dropped silently either way.
constexpr EventBit kEventBits[] = {
    {evRxChar, EV_RXCHAR}, {evTxEmpty, EV_TXEMPTY}, {evRxFlag, EV_RXFLAG}, {evRing, EV_RING},
    {evBreak, EV_BREAK},   {evCTS, EV_CTS},         {evDSR, EV_DSR},       {evError, EV_ERR},
    {evRLSD, EV_RLSD},     {evRx80Full, EV_RX80FULL},
};

struct ErrorFlag {
    TComError error;
    std::uint32_t flag;
};
constexpr ErrorFlag kErrorFlags[] = {
    {ceFrame, CE_FRAME}, {ceRxParity, CE_RXPARITY}, {ceOverrun, CE_OVERRUN}, {ceBreak, CE_BREAK},
    {ceIO, CE_IOE},      {ceMode, CE_MODE},         {ceRxOver, CE_RXOVER},   {ceTxFull, CE_TXFULL},
};

}  // namespace

std::uint32_t EventsToMask(TComEvents events)
{
    std::uint32_t mask = 0;
    for (const EventBit& e : kEventBits)
        if (events.Contains(e.event))
            mask |= e.mask;
    return mask;
}

// Several bits may be set at once: EV_RXCHAR | EV_CTS gives a set of evRxChar and evCTS, and 0
// gives an empty set.
TComEvents MaskToEvents(std::uint32_t mask)
{
    TComEvents events;
    for (const EventBit& e : kEventBits)
        if (mask & e.mask)
            events.Include(e.event);
    return events;
}

TComErrors ErrorsFromFlags(std::uint32_t flags, bool checkParity)
{
    TComErrors errors;
    for (const ErrorFlag& e : kErrorFlags)
        if (flags & e.flag)
            errors.Include(e.error);
    // Removed after the loop, so other errors survive: CE_FRAME | CE_RXPARITY leaves just ceFrame
    // when checkParity is false.
    if (!checkParity)
        errors.Exclude(ceRxParity);
    return errors;
}
