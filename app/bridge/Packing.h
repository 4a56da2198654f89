#pragma once
// Packing: where datagrams end when not where the reads end. After each newline, so that a
// datagram carries whole lines (NMEA and most telemetry), or after the line has been quiet for
// a while. Never more than a datagram's worth; bytes unchanged and in order.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct TPacking {
    enum class Mode {
        Reads,  // as the reads end (the default): no packing
        Line,   // a datagram ends after a newline
        Gap,    // a datagram ends once the line was quiet for gapMs
    };
    Mode mode = Mode::Reads;
    int gapMs = 0;
    bool operator==(const TPacking&) const = default;
};

// "line", or "gap=MS" with MS 1..60000; false with the problem in one English line.
bool ParsePacking(const std::string& text, TPacking& packing, std::string& problem);
// The option's own words for `packing`: "line", "gap=20"; empty for Reads.
std::string PackingText(const TPacking& packing);

// Cuts what is read into datagrams by a packing rule, holding the start of the next one
// between reads. No timer of its own: the caller runs one for Gap while Held() is not zero.
class TPacker {
public:
    using Emit = std::function<void(const unsigned char* bytes, std::size_t size)>;

    TPacker(TPacking packing, std::size_t datagramLimit);

    // Takes bytes as read; every datagram they complete goes to `emit`, in order.
    void Take(const unsigned char* bytes, std::size_t size, const Emit& emit);
    // Sends what is held as one datagram: the gap passed, the bridge stops, the device went.
    void Flush(const Emit& emit);
    // Drops what is held (the bridge switched over to other settings).
    void Clear() { held_.clear(); }
    std::size_t Held() const { return held_.size(); }
    const TPacking& Packing() const { return packing_; }

private:
    TPacking packing_;
    std::size_t limit_;
    std::vector<unsigned char> held_;
};
