#pragma once
// Packing: where datagrams end when not where the reads end. After each newline, so that a
// datagram carries whole lines (NMEA and most telemetry), at each NMEA sentence's end with its
// checksum checked, or after the line has been quiet for a while. Never more than a datagram's
// worth; bytes unchanged and in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TPacking {
    enum class Mode {
        Reads,  // as the reads end (the default): no packing
        Line,   // a datagram ends after a newline
        Gap,    // a datagram ends once the line was quiet for gapMs
        Nmea,   // a datagram per sentence, from $ or ! to its line end; what lies between, as it came
    };
    Mode mode = Mode::Reads;
    int gapMs = 0;
    bool operator==(const TPacking&) const = default;
};

// "line", "nmea", or "gap=MS" with MS 1..60000; false with the problem in one English line.
bool ParsePacking(const std::string& text, TPacking& packing, std::string& problem);
// The option's own words for `packing`: "line", "nmea", "gap=20"; empty for Reads.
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
    void Clear();
    std::size_t Held() const { return held_.size(); }
    const TPacking& Packing() const { return packing_; }
    // Nmea: the sentences sent so far whose checksum was wrong or missing (they went out all the same).
    std::uint64_t BadChecksums() const { return badChecksums_; }

private:
    // The checksum of the sentence under way: XOR of the bytes between its start and '*'.
    struct Checksum {
        unsigned char sum = 0;
        bool star = false;
        bool cr = false;
        int digits = 0;  // after '*'; more than 2: not a checksum
        unsigned char given[2] = {0, 0};
        void Add(unsigned char c);
        bool Valid() const;
    };

    void TakeSentences(const unsigned char* bytes, std::size_t size, const Emit& emit);
    // Sends what is held and [from, to) as one datagram, if there is any.
    void Send(const unsigned char* from, const unsigned char* to, const Emit& emit);

    TPacking packing_;
    std::size_t limit_;
    std::vector<unsigned char> held_;
    bool inSentence_ = false;
    Checksum checksum_;
    std::uint64_t badChecksums_ = 0;
};
