#pragma once
// The receiving end: one thread reads every datagram of one socket into
// preallocated buffers and hands each to the current sink.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Takes the datagrams of one phase of a run, on the receiver's thread.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // One datagram; whenNs is its kernel receive time on CLOCK_REALTIME.
    virtual void Take(const std::uint8_t* data, std::size_t size, std::int64_t whenNs) = 0;
};

class Receiver {
public:
    // Owns the socket; asks it for receive times and its drop counter.
    explicit Receiver(int socketFd);
    // Stops the thread and joins it.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Datagrams go to `sink` from now on; null counts them as unexpected.
    void SetSink(DatagramSink* sink);
    // Datagrams the kernel dropped because the receive buffer was full.
    std::uint32_t Drops() const { return drops_.load(); }
    // Datagrams that arrived while no sink was set.
    std::uint64_t Unexpected() const { return unexpected_.load(); }

private:
    void Run();

    int fd_;
    int stop_;
    std::mutex sinkMutex_;
    DatagramSink* sink_ = nullptr;
    std::atomic<std::uint32_t> drops_{0};
    std::atomic<std::uint64_t> unexpected_{0};
    std::vector<std::uint8_t> buffers_;
    std::thread thread_;
};

}  // namespace bench
