#pragma once
// The three kinds of work both contenders get: a flood, paced small writes, and silence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Receiver.h"

namespace bench {

// A pseudo-terminal whose master the benchmark writes; the contender opens the slave.
class BenchPty {
public:
    // Raw mode on the slave, so bytes pass unchanged whoever opens it and when.
    BenchPty();
    ~BenchPty();
    BenchPty(const BenchPty&) = delete;
    BenchPty& operator=(const BenchPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    // Writes all bytes; false when the reader took nothing for stallMs.
    bool Write(const std::uint8_t* data, std::size_t size, int stallMs);

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the pty never hangs up between contenders' opens
    std::string slavePath_;
};

// The deterministic stream of the flood: 64-bit words of a counter-based hash.
std::vector<std::uint8_t> MakePattern(std::size_t size);

// Writes a few bytes and waits until they arrive: the contender is reading and sending.
bool Probe(BenchPty& pty, Receiver& rx, int timeoutMs, std::string& error);

struct FloodResult {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::vector<std::uint32_t> sizes;  // of every datagram, in order of arrival
};
// The whole pattern as fast as the pty takes it; every datagram checked against it.
FloodResult Flood(BenchPty& pty, Receiver& rx, const std::vector<std::uint8_t>& pattern);

struct LatencyResult {
    bool ok = false;
    std::string error;
    std::vector<double> micros;  // write to the arrival of its last byte, one per write
    std::uint32_t largestDatagram = 0;
};
// `count` tagged 16-byte writes, one every `intervalUs`, paced to absolute deadlines.
LatencyResult Latency(BenchPty& pty, Receiver& rx, int count, int intervalUs);

// Writes of one size at a steady rate, as a serial line delivers them: `count` records of
// `recordBytes` each, `perSecond` of them, each written at its absolute deadline.
struct PacedLoad {
    std::size_t recordBytes = 16;
    double perSecond = 1000;
    int count = 0;
};

// One contender of a side-by-side run: the pty it reads and the receiver it sends to.
struct LatencyTarget {
    BenchPty* pty;
    Receiver* rx;
};
// The same writes to several contenders running at once, taking turns: each gets one
// every `intervalUs`, the next one's write falls midway between (intervalUs / targets
// apart), so all of them see the same machine at the same moments. One result per target.
std::vector<LatencyResult> SideBySideLatency(const std::vector<LatencyTarget>& targets, int count,
                                             int intervalUs);
// The same with any paced load; the first target's write comes first.
std::vector<LatencyResult> SideBySide(const std::vector<LatencyTarget>& targets, const PacedLoad& load);

}  // namespace bench
