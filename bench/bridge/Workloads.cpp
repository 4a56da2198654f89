#include "Workloads.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::size_t kWriteBlock = 64 * 1024;
constexpr int kStallMs = 10000;
constexpr int kFloodTimeoutMs = 120000;
constexpr int kTailTimeoutMs = 10000;
// A paced run fails when its writes fall this far behind their deadlines in all.
constexpr std::int64_t kBehindNs = 10'000'000'000;
constexpr std::size_t kLatencyRecord = 16;

std::int64_t NowNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint64_t Mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Checks a byte stream against what was written, datagram by datagram, and tells
// the waiting thread when all of it is in or the first fault is seen.
class StreamSink : public DatagramSink {
public:
    StreamSink(const std::uint8_t* expected, std::size_t size) : expected_(expected), size_(size) {}

    void Take(const std::uint8_t* data, std::size_t size, std::int64_t whenNs) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_)
            return;
        sizes_.push_back(static_cast<std::uint32_t>(size));
        if (size > size_ - offset_) {
            Finish("more bytes than were written (duplicated or foreign data) at offset " +
                   std::to_string(offset_));
            return;
        }
        if (std::memcmp(data, expected_ + offset_, size) != 0) {
            std::size_t at = 0;
            while (at < size && data[at] == expected_[offset_ + at])
                ++at;
            Finish("bytes lost or changed at offset " + std::to_string(offset_ + at));
            return;
        }
        OnBytes(offset_, size, whenNs);
        offset_ += size;
        lastNs_ = whenNs;
        if (offset_ == size_)
            Finish("");
    }

    // Waits until complete or failed; false on time-out.
    bool Wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_; });
    }
    // After Wait: the fault, or empty when every byte arrived intact.
    std::string Error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done_)
            return "time-out: " + std::to_string(size_ - offset_) + " of " + std::to_string(size_) +
                   " bytes never arrived";
        return error_;
    }
    std::int64_t LastNs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastNs_;
    }
    std::vector<std::uint32_t> Sizes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }

protected:
    // Called, under the lock, for bytes [offset, offset + size) that arrived intact.
    virtual void OnBytes(std::size_t, std::size_t, std::int64_t) {}

private:
    void Finish(std::string error)
    {
        error_ = std::move(error);
        done_ = true;
        cv_.notify_all();
    }

    const std::uint8_t* expected_;
    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t offset_ = 0;
    bool done_ = false;
    std::string error_;
    std::int64_t lastNs_ = 0;
    std::vector<std::uint32_t> sizes_;
};

// Notes when the last byte of each record arrived.
class RecordSink : public StreamSink {
public:
    RecordSink(const std::uint8_t* expected, std::size_t records, std::size_t recordBytes)
        : StreamSink(expected, records * recordBytes), record_(recordBytes), received_(records, 0)
    {
    }
    // Receive time of each record; valid once Wait succeeded.
    const std::vector<std::int64_t>& Received() const { return received_; }

protected:
    void OnBytes(std::size_t offset, std::size_t size, std::int64_t whenNs) override
    {
        for (std::size_t end = offset + size, r = offset / record_; (r + 1) * record_ <= end; ++r)
            if ((r + 1) * record_ > offset)
                received_[r] = whenNs;
    }

private:
    std::size_t record_;
    std::vector<std::int64_t> received_;
};

// Routes the receiver to a sink for the lifetime of one phase.
class SinkScope {
public:
    SinkScope(Receiver& rx, DatagramSink& sink) : rx_(rx) { rx_.SetSink(&sink); }
    ~SinkScope() { rx_.SetSink(nullptr); }
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;

private:
    Receiver& rx_;
};

}  // namespace

BenchPty::BenchPty()
{
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    slavePath_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
}

BenchPty::~BenchPty()
{
    close(master_);
    close(slave_);
}

bool BenchPty::Write(const std::uint8_t* data, std::size_t size, int stallMs)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(master_, data + done, std::min(size - done, kWriteBlock));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, stallMs) == 0)
            return false;
    }
    return true;
}

std::vector<std::uint8_t> MakePattern(std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = Mix(i / 8);
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
}

bool Probe(BenchPty& pty, Receiver& rx, int timeoutMs, std::string& error)
{
    static const std::uint8_t probe[] = "ready? \x00\xff\x11\x13\r\n\x7f";
    StreamSink sink(probe, sizeof probe);
    SinkScope scope(rx, sink);
    if (!pty.Write(probe, sizeof probe, timeoutMs)) {
        error = "the contender does not read its port";
        return false;
    }
    sink.Wait(timeoutMs);
    error = sink.Error();
    return error.empty();
}

FloodResult Flood(BenchPty& pty, Receiver& rx, const std::vector<std::uint8_t>& pattern)
{
    FloodResult result;
    StreamSink sink(pattern.data(), pattern.size());
    SinkScope scope(rx, sink);
    const std::int64_t start = NowNs(CLOCK_REALTIME);
    if (!pty.Write(pattern.data(), pattern.size(), kStallMs)) {
        result.error = "the contender stopped reading its port";
        return result;
    }
    sink.Wait(kFloodTimeoutMs);
    result.error = sink.Error();
    result.sizes = sink.Sizes();
    result.seconds = double(sink.LastNs() - start) / 1e9;
    result.ok = result.error.empty();
    return result;
}

std::vector<LatencyResult> SideBySide(const std::vector<LatencyTarget>& targets, const PacedLoad& load)
{
    const std::size_t n = targets.size();
    const int count = load.count;
    const std::size_t size = load.recordBytes;
    std::vector<LatencyResult> results(n);
    std::vector<std::uint8_t> records(std::size_t(count) * size);
    for (int i = 0; i < count; ++i) {
        // A tag the bytes can be checked by: the sequence number, then its hashes.
        std::uint64_t seq = std::uint64_t(i);
        std::memcpy(&records[std::size_t(i) * size], &seq, std::min<std::size_t>(8, size));
        for (std::size_t at = 8; at < size; at += 8) {
            const std::uint64_t tag = Mix(seq * 0x10000 + at);
            std::memcpy(&records[std::size_t(i) * size + at], &tag, std::min<std::size_t>(8, size - at));
        }
    }
    std::vector<std::vector<std::int64_t>> written(n, std::vector<std::int64_t>(std::size_t(count), 0));
    std::vector<std::unique_ptr<RecordSink>> sinks;
    std::vector<std::unique_ptr<SinkScope>> scopes;
    for (const LatencyTarget& t : targets) {
        sinks.push_back(std::make_unique<RecordSink>(records.data(), std::size_t(count), size));
        scopes.push_back(std::make_unique<SinkScope>(*t.rx, *sinks.back()));
    }

    // Deadlines from the start, not from the last write, so that a late wake-up does not
    // shift the ones after it: write j (of all targets' writes) is due at start + j * step.
    const double stepNs = 1e9 / load.perSecond / double(n);
    const std::int64_t start = NowNs(CLOCK_MONOTONIC);
    const std::int64_t giveUp = start + std::int64_t(stepNs * double(n) * count) + kBehindNs;
    for (int i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t due = start + std::int64_t(stepNs * double(std::size_t(i) * n + k + 1));
            const timespec next{time_t(due / 1000000000), long(due % 1000000000)};
            // Pacing to an absolute deadline, not waiting for anything.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            if (NowNs(CLOCK_MONOTONIC) > giveUp) {
                results[k].error = "the writes fell more than 10 s behind their deadlines";
                return results;
            }
            written[k][std::size_t(i)] = NowNs(CLOCK_REALTIME);
            if (!targets[k].pty->Write(&records[std::size_t(i) * size], size, kStallMs)) {
                results[k].error = "the contender stopped reading its port";
                return results;
            }
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        sinks[k]->Wait(kTailTimeoutMs);
        results[k].error = sinks[k]->Error();
        if (!results[k].error.empty())
            continue;
        for (int i = 0; i < count; ++i)
            results[k].micros.push_back(double(sinks[k]->Received()[std::size_t(i)] - written[k][std::size_t(i)]) /
                                        1e3);
        for (std::uint32_t s : sinks[k]->Sizes())
            results[k].largestDatagram = std::max(results[k].largestDatagram, s);
        results[k].ok = true;
    }
    return results;
}

std::vector<LatencyResult> SideBySideLatency(const std::vector<LatencyTarget>& targets, int count,
                                             int intervalUs)
{
    return SideBySide(targets, {kLatencyRecord, 1e6 / double(intervalUs), count});
}

LatencyResult Latency(BenchPty& pty, Receiver& rx, int count, int intervalUs)
{
    return std::move(SideBySideLatency({{&pty, &rx}}, count, intervalUs).front());
}

}  // namespace bench
