/*
 * Forwarding threads add to relaxed atomic counters, and a plain Counts copy of them is turned
 * into status text in English or German. Sent and Dropped also tell their caller when to report:
 * both swap the one flag reporting_, so only the first call after it was cleared gets true from
 * it, while Sent has a second reason in the gap since the previous send. Now joins the two halves:
 * the text functions work on its copy and never touch the atomics.
 */
#include "app/bridge/Traffic.h"

#include <cstdio>
#include <ctime>

bool TTraffic::Sent(std::uint64_t bytes, std::uint64_t datagrams)
{
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    datagrams_.fetch_add(datagrams, std::memory_order_relaxed);
    // The vDSO answers the clock: no system call on the chunk path.
    const std::int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
    // Reading the previous time and storing this one is a single step, so two threads sending at
    // once do not both measure from the same earlier send. Dropped leaves last_ alone.
    const std::int64_t previous = last_.exchange(now, std::memory_order_relaxed);
    const bool first = !reporting_.exchange(true, std::memory_order_acq_rel);
    // The report clock may be running coarse: a quiet spell's end is told all the same.
    constexpr std::int64_t quietSpell =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(kQuietSpell).count();
    // A previous of 0 means no send yet, so there is no gap to measure. Sends at 10.0 s and 12.0 s
    // give true even with reporting_ still set; at 11.9 s the flag alone decides.
    return first || (previous != 0 && now - previous >= quietSpell);
}

bool TTraffic::Dropped(std::uint64_t datagrams, std::uint64_t bytes)
{
    dropped_.fetch_add(datagrams, std::memory_order_relaxed);
    failingDropped_.fetch_add(datagrams, std::memory_order_relaxed);
    failingDroppedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    return !reporting_.exchange(true, std::memory_order_acq_rel);
}

// Must come before Dropped counts the run's first datagram, as the zeros stored here would wipe
// that count.
void TTraffic::Failing()
{
    failingDropped_.store(0, std::memory_order_relaxed);
    failingDroppedBytes_.store(0, std::memory_order_relaxed);
    failingSince_.store(std::chrono::system_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Each load stands alone: a send under way on another thread may show in bytes and not yet in
// datagrams.
TTraffic::Counts TTraffic::Now() const
{
    Counts c;
    c.bytes = bytes_.load(std::memory_order_relaxed);
    c.datagrams = datagrams_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    c.returnedBytes = returnedBytes_.load(std::memory_order_relaxed);
    c.refused = refused_.load(std::memory_order_relaxed);
    c.badChecksums = badChecksums_.load(std::memory_order_relaxed);
    c.last = std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(last_.load(std::memory_order_relaxed)));
    // SendingAgain clears only failingSince_, so the failing counters still hold the ended run's
    // numbers; they are copied only while a run goes on.
    if (const std::int64_t since = failingSince_.load(std::memory_order_relaxed)) {
        c.failingSince = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(since));
        c.failingDropped = failingDropped_.load(std::memory_order_relaxed);
        c.failingDroppedBytes = failingDroppedBytes_.load(std::memory_order_relaxed);
    }
    return c;
}

void TTraffic::Reset()
{
    bytes_ = datagrams_ = dropped_ = returnedBytes_ = refused_ = badChecksums_ = 0;
    last_ = 0;
    failingSince_ = 0;
    failingDropped_ = failingDroppedBytes_ = 0;
    // Makes the first Sent or Dropped of the new run return true.
    reporting_ = false;
}

namespace {
// 3012 -> "3,012" with `mark` between the thousands.
std::string Grouped(std::uint64_t n, char mark)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A mark goes in where the digits left are a multiple of three: in 3012 at i = 1.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += mark;
        out += digits[i];
    }
    return out;
}

// Bytes in B, kB, MB or GB with one decimal, the decimal mark as given.
std::string Size(std::uint64_t bytes, char decimal)
{
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    if (bytes < 1000)
        return std::to_string(bytes) + " B";
    double value = double(bytes) / 1000;
    int unit = 0;
    // The limit is 999.95 because %.1f rounds: 999,950 bytes would print as 1000.0 kB and become
    // 1.0 MB instead, while 999,949 stay 999.9 kB. The bound on unit stops at TB, the last entry.
    while (value >= 999.95 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    for (char& c : s)
        if (c == '.')
            c = decimal;
    return s + " " + units[unit];
}

std::string ClockTime(std::chrono::system_clock::time_point at)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// The words and marks of one language.
struct Words {
    char thousands;
    char decimal;
    const char* nothing;  // before the first datagram
    const char* dropped;
    const char* one;      // datagram
    const char* many;     // datagrams
    const char* last;
};

std::string Line(const TTraffic::Counts& c, const Words& w)
{
    // With nothing sent there is no last time to show: five drops give "5 dropped, nothing sent
    // yet".
    if (c.datagrams == 0)
        return c.dropped ? Grouped(c.dropped, w.thousands) + " " + w.dropped + ", " + w.nothing : std::string(w.nothing);
    std::string line = Size(c.bytes, w.decimal) + " in " + Grouped(c.datagrams, w.thousands) + " " +
                       (c.datagrams == 1 ? w.one : w.many) + ", " + w.last + " " + ClockTime(c.last);
    if (c.dropped)
        line += ", " + Grouped(c.dropped, w.thousands) + " " + w.dropped;
    return line;
}
}  // namespace

std::string TrafficLine(const TTraffic::Counts& c)
{
    std::string line = Line(c, {',', '.', "nothing sent yet", "dropped", "datagram", "datagrams", "last at"});
    if (c.badChecksums)
        line += ", " + Grouped(c.badChecksums, ',') + (c.badChecksums == 1 ? " bad checksum" : " bad checksums");
    // A refusal alone also opens this part, which then starts with 0 B.
    if (c.returnedBytes == 0 && c.refused == 0)
        return line;
    line += "; return path: " + Size(c.returnedBytes, '.') + " to the device";
    if (c.refused)
        line += ", " + Grouped(c.refused, ',') + " refused";
    return line;
}

std::string FailingLine(const TTraffic::Counts& c)
{
    if (c.failingSince == std::chrono::system_clock::time_point{})
        return {};
    return "sending fails since " + ClockTime(c.failingSince) + ": " + Grouped(c.failingDropped, ',') +
           (c.failingDropped == 1 ? " datagram (" : " datagrams (") + Size(c.failingDroppedBytes, '.') + ") dropped";
}

// Holds only what Line builds: bad checksums and the return path are left out.
std::string TrafficLineGerman(const TTraffic::Counts& c)
{
    return Line(c, {'.', ',', "noch nichts gesendet", "verworfen", "Datagramm", "Datagrammen", "zuletzt um"});
}
