#pragma once
// The bridge's traffic counts for a run, from switch-on to switch-off: bytes and datagrams
// sent, datagrams dropped (sends that failed) and when the last chunk came; on the return path
// the bytes written to the device and the datagrams refused from senders not allowed; with
// NMEA packing, the sentences whose checksum was wrong or missing. Written
// by whoever forwards, on any thread, with no system call; read by the views.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class TTraffic {
public:
    struct Counts {
        std::uint64_t bytes = 0;
        std::uint64_t datagrams = 0;
        std::uint64_t dropped = 0;
        std::chrono::system_clock::time_point last{};  // of the last chunk; epoch: none yet
        // While sends fail: since when, and what was dropped since; epoch: sending works.
        std::chrono::system_clock::time_point failingSince{};
        std::uint64_t failingDropped = 0;
        std::uint64_t failingDroppedBytes = 0;
        std::uint64_t returnedBytes = 0;  // written to the device by the return path
        std::uint64_t refused = 0;        // datagrams for the device from senders not allowed
        std::uint64_t badChecksums = 0;   // sentences sent with a wrong or missing checksum
        bool operator==(const Counts&) const = default;
    };

    // A gap between chunks of at least this is a quiet spell.
    static constexpr std::chrono::seconds kQuietSpell{2};
    // `datagrams` holding `bytes` went out. True when they are the first since the line was
    // last reported quiet (ReportedQuiet), or the first after a quiet spell: the caller
    // reports then.
    bool Sent(std::uint64_t bytes, std::uint64_t datagrams);
    // Datagrams holding `bytes` that could not be sent. True as Sent is: the first change
    // since the line was reported quiet.
    bool Dropped(std::uint64_t datagrams, std::uint64_t bytes = 0);
    // The return path wrote `bytes` to the device; refused one datagram. Neither starts a
    // report: they are shown with the next.
    void Returned(std::uint64_t bytes) { returnedBytes_.fetch_add(bytes, std::memory_order_relaxed); }
    void Refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
    // Sentences whose checksum was wrong or missing went out; shown with the next report.
    void BadChecksums(std::uint64_t sentences) { badChecksums_.fetch_add(sentences, std::memory_order_relaxed); }
    // A run of failed sends begins now; it ends at SendingAgain.
    void Failing();
    void SendingAgain() { failingSince_.store(0, std::memory_order_relaxed); }
    Counts Now() const;
    // The line was reported quiet: the next Sent starts a report again.
    void ReportedQuiet() { reporting_.store(false, std::memory_order_release); }
    // Takes over reporting unless a Sent since ReportedQuiet already did.
    bool ClaimReport() { return !reporting_.exchange(true, std::memory_order_acq_rel); }
    // Back to zero, for a bridge switched on anew.
    void Reset();

private:
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> datagrams_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::int64_t> last_{0};  // system_clock ticks
    std::atomic<std::int64_t> failingSince_{0};  // system_clock ticks; 0: sending works
    std::atomic<std::uint64_t> failingDropped_{0};
    std::atomic<std::uint64_t> failingDroppedBytes_{0};
    std::atomic<std::uint64_t> returnedBytes_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> badChecksums_{0};
    std::atomic<bool> reporting_{false};
};

// "1.2 MB in 3,012 datagrams, last at 14:02:31" (", 5 dropped" when any were, ", 2 bad
// checksums" when any sentence had one), local time;
// "nothing sent yet" before the first; then, once the return path wrote or refused anything,
// "; return path: 120 B to the device, 3 refused".
std::string TrafficLine(const TTraffic::Counts& counts);
// "sending fails since 14:02:31: 1,234 datagrams (1.3 MB) dropped"; empty while sends succeed.
std::string FailingLine(const TTraffic::Counts& counts);
// The same in German for the window: "1,2 MB in 3.012 Datagrammen, zuletzt um 14:02:31".
std::string TrafficLineGerman(const TTraffic::Counts& counts);
