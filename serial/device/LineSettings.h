#pragma once
// The device control block turned into termios, without touching a device.
#include <termios.h>

#include <cstdint>

#include "serial/device/CommDevice.h"

namespace serial::detail {

// What to do with a modem output line (DTR, RTS) after the termios is applied.
enum class LineAction { Leave, Raise, Drop };

struct LineSettings {
    termios tio{};                    // raw mode with the block's framing, parity and flow control
    std::uint32_t customRate = 0;     // non-zero: a rate without a Bxxx constant, set through termios2
    LineAction dtr = LineAction::Leave;
    LineAction rts = LineAction::Leave;
};

// Raw mode as the device keeps it: no translation, echo or signals, the receiver on,
// modem lines not in control, and a blocking read would end with the first byte.
void MakeRaw(termios& t);

// The Bxxx constant for a rate, or B0 when the table has none.
speed_t StandardSpeed(std::uint32_t rate);

// Builds the settings for `dcb` on top of the device's `current` termios;
// 0, or EINVAL for what a Linux line cannot do (1.5 stop bits, RTS toggle, a rate of 0...).
int BuildLineSettings(const DCB& dcb, const termios& current, LineSettings& out);

}  // namespace serial::detail
