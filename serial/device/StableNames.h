#pragma once
// The names udev gives a serial device that stay the same across replugging and whichever
// adapter was plugged in first (/dev/serial/by-id).
#include <map>
#include <string>

// The links in `folder`, keyed by the device node each resolves to; the first by name where
// several lead to one node. Empty when the folder is missing (no USB adapter plugged in).
std::map<std::string, std::string> StableDeviceNames(const std::string& folder = "/dev/serial/by-id");

// The node `path` resolves to, links followed; "" when it does not resolve.
std::string ResolvedDevicePath(const std::string& path);
