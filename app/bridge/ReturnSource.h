#pragma once
// The senders whose datagrams the bridge writes to the device: IPv4 networks, given as
// ADDR[/PREFIX] or as the word "any".
#include <cstdint>
#include <string>
#include <vector>

// One allowed source: the network `address`/`prefix` (the first part of the address in the
// top byte; the bits past the prefix are 0).
struct TReturnSource {
    std::uint32_t address = 0;
    int prefix = 32;

    // Whether `address` (first part in the top byte) lies in this network.
    bool Contains(std::uint32_t address) const;
    // "192.168.1.20", "192.168.1.0/24", or "any".
    std::string Text() const;
    bool operator==(const TReturnSource&) const = default;
};

// Reads one source: ADDR (a single address, /32), ADDR/PREFIX (a network, 0..32, with no bits
// set past the prefix), or "any" (every sender). 0.0.0.0/0 is refused: every sender is allowed
// only by the word spelled out. False with `problem` (English, one line, naming the text)
// when `text` is none of these; `out` is then unchanged.
bool ParseReturnFrom(const std::string& text, TReturnSource& out, std::string& problem);

// Whether a datagram from `address` (first part in the top byte) may be written to the device.
bool ReturnAllowed(const std::vector<TReturnSource>& sources, std::uint32_t address);

// The sources as one text, "10.0.0.2, 192.168.1.0/24".
std::string ReturnSourcesText(const std::vector<TReturnSource>& sources);
