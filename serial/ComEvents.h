#pragma once
// Port events and line errors against the device's mask bits and error flags.
#include <cstdint>

#include "framework/Object.h"
#include "serial/ComTypes.h"

// The notification target's message: wParam is the mask bit of one event.
constexpr unsigned WM_COMEVENT = WM_USER + 1;

// The order in which the events of one fired set are handled, whatever the hand-over.
inline constexpr TComEvent kDispatchOrder[] = {evError, evRxChar, evTxEmpty, evBreak, evRing,
                                               evCTS,   evDSR,    evRxFlag,  evRLSD,  evRx80Full};

// Port events to the device's event mask and back; unknown bits are ignored.
std::uint32_t EventsToMask(TComEvents events);
TComEvents MaskToEvents(std::uint32_t mask);
// Device line-error flags to the set; parity errors only when checkParity.
TComErrors ErrorsFromFlags(std::uint32_t flags, bool checkParity);
