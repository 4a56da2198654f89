#pragma once
// The informative line the window's error box shows under a message whose cause is clear.
#include <exception>
#include <string>

// German, one line; empty when the error says enough by itself. `portName` is the serial
// port as set, `udpPort` the UDP port being bound, `broadcast` whether datagrams go as
// broadcast.
std::string ErrorHint(const std::exception& error, const std::string& portName, int udpPort, bool broadcast = false);
// The hint for a network's own broadcast address given as a unicast target.
std::string SubnetBroadcastHint(const std::string& address);
