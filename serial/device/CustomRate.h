#pragma once
// Line speeds outside the Bxxx table, through the kernel's termios2 interface.
#include <cstdint>

namespace serial::detail {

// Control characters the kernel keeps; their indices match the C library's.
constexpr int kKernelControlChars = 19;

// A termios without the C library type, so this interface needs no kernel header.
struct PlainTermios {
    std::uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    std::uint8_t cc[kKernelControlChars] = {};
};

// Applies the line settings at once with `rate` bits per second in both directions; 0 or errno.
int ApplyWithCustomRate(int fd, const PlainTermios& settings, std::uint32_t rate);

// The input and output speeds the kernel reports, in bits per second; 0 or errno.
int ReadLineSpeeds(int fd, std::uint32_t& inRate, std::uint32_t& outRate);

// Writes the line's settings back as they are, custom rate included; the terminal wakes every
// reader asleep on it, as on any change of its settings. 0 or errno.
int RewriteLineSettings(int fd);

}  // namespace serial::detail
