#pragma once
// Shared by the port tests: a port on the recording fake and a thread-safe event journal.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/CPort.h"
#include "tests/support/FakeCommDevice.h"

// Every event a port raises, as text ("RxChar 3", "CTS 1"), with the thread it ran on.
class Journal {
public:
    // Assigns every handler of `port`.
    void Attach(TCustomComPort& port);
    void Add(const std::string& entry);
    std::vector<std::string> Entries() const;
    void Clear();
    // Blocks until `n` entries are recorded, or the time-out.
    bool AwaitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Whether every entry so far was recorded on the main thread.
    bool AllOnMainThread() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> entries_;
    bool offMain_ = false;
};

// A port that opens on the fake.
struct FakePort {
    FakeCommDevices devices;
    TComPort port{nullptr};
    FakePort() { port.SetDeviceFactory(&devices); }
};
