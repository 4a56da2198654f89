#pragma once
// Shared by the port tests: a port on the recording fake and a thread-safe event journal.
#include <chrono>
#include <ostream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/CPort.h"
#include "serial/CPort_p.h"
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
    FakePort() { TComPortInternals::SetDeviceFactory(port, &devices); }
};

// A hand-over: the method, and for smThreadSync whether the device has a wait handle (the
// main loop waits on it) or not (the event thread waits and synchronises).
struct HandOver {
    TSyncMethod sync;
    bool waitHandle;
    const char* name;
    bool operator==(const HandOver&) const = default;
};
inline const HandOver kLoop{smThreadSync, true, "ThreadSyncLoop"};
inline const HandOver kThreadSync{smThreadSync, false, "ThreadSyncThread"};
inline const HandOver kWindowSync{smWindowSync, true, "WindowSync"};
inline const HandOver kNone{smNone, true, "None"};

inline void PrintTo(const HandOver& h, std::ostream* os) { *os << h.name; }
// Parameter names of test suites over hand-overs.
inline std::string HandOverName(const ::testing::TestParamInfo<HandOver>& info) { return info.param.name; }

// A port on the fake, opened with the hand-over.
struct HandOverPort {
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    explicit HandOverPort(const HandOver& h, bool attach = true)
    {
        f.devices.OfferWaitHandle(h.waitHandle);
        f.port.SetSyncMethod(h.sync);
        f.port.OpenPort();
        if (attach)
            j.Attach(f.port);
    }
};

// Waits for `n` journal entries: smNone records on the event thread, the others need the loop.
bool AwaitEntries(const Journal& j, TSyncMethod sync, std::size_t n);
