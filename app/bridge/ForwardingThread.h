#pragma once
// ForwardingThread: where the port hands its read side over, a thread of its own forwards.
// It sleeps in the read, reads on while a burst lasts, sends the batch, and waits for room
// itself, so the loop sees no chunk. The batch and the UDP component are the thread's while
// it runs; failures reach the loop through SendFailures, a device loss through the port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "udp/SocketLayer.h"

class BroadcastChoice;
class DatagramBatch;
class SendFailures;
class TComPort;
class TComReader;
class TUdpSockUtil;

class ForwardingThread {
public:
    ForwardingThread(TComPort& port, TUdpSockUtil& udp, DatagramBatch& batch, BroadcastChoice& choice,
                     SendFailures& failures);
    // Ends the thread without touching the UDP component, which may be gone already.
    ~ForwardingThread() { End(false); }

    // Takes the port's read side and starts; nothing where the port does not hand it over or
    // no thread is to be had. Ends by itself before the port closes.
    void Start();
    // Ends the thread if one runs; `giveSocketBack` false leaves the UDP component alone.
    // What it had read and not sent stays in the batch.
    void End(bool giveSocketBack);
    // Set before it starts, cleared after it ended.
    bool Running() const { return running_; }
    // Whether its datagrams wait for room in the socket queue (it reads nothing meanwhile).
    bool WaitingForRoom() const { return waiting_.load(std::memory_order_relaxed); }
    // How long it has gone without reading, sending or waiting for the device or for room:
    // zero while it waits, and when none runs. From any thread.
    std::chrono::nanoseconds Stalled() const;

private:
    void Body(TComReader& reader);
    // Its wait for room after a send that did not go: false when told to end.
    bool AwaitRoom(int& pauseMs);

    TComPort& port_;
    TUdpSockUtil& udp_;
    DatagramBatch& batch_;
    BroadcastChoice& choice_;
    SendFailures& failures_;

    std::thread thread_;
    bool running_ = false;
    std::atomic<bool> halting_{false};
    TComReader* reader_ = nullptr;
    udp::TRoomWake roomWake_;
    std::atomic<bool> waiting_{false};
    // Steady-clock ticks of its last read, send or wake; zero while it waits.
    std::atomic<std::int64_t> busySince_{0};
};
