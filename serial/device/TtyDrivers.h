#pragma once
// Which kind of tty driver serves a terminal device: a pseudo-terminal's slave side or any other.
#include <sys/types.h>

#include <optional>
#include <string>

namespace serial::detail {

// Whether device number `rdev` is a pseudo-terminal's slave side, by the kernel's own table of
// tty drivers (/proc/tty/drivers); where that table cannot be read or does not list the
// device, by the fixed Unix98 slave majors, 136 to 143.
bool IsPtySlave(dev_t rdev);

// Whether a tty driver serves device number `rdev`, by the same table; true where the table
// cannot be read (nothing is refused for want of it).
bool IsTerminalDevice(dev_t rdev);

// From the table's text: whether the driver serving major:minor is a pty slave's, or nothing
// when no driver in it does.
std::optional<bool> PtySlaveInTable(const std::string& table, unsigned major, unsigned minor);

}  // namespace serial::detail
