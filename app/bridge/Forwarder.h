#pragma once
// Forwarder: reads what the serial port has received and sends it on as UDP datagrams of at
// most 2047 bytes, the last one of a read shorter. A datagram that cannot be sent is dropped
// and the first failure of a run is shown once, from the loop; a full socket queue, or a full
// queue on the way out, keeps the unsent datagrams waiting for room and pauses reading until
// there is some.
//
// The bridge's one door to the parts that do it: where the port hands its read side over
// (Run), a thread of its own forwards (ForwardingThread); elsewhere the chunk event does, on
// the loop (LoopForwarding), or, with packing, by line or gap (PackedForwarding). Both of the
// first fill one DatagramBatch; every send's outcome is counted (ForwardCounts) and a run of
// failures reported (SendFailures).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/BroadcastChoice.h"
#include "app/bridge/DatagramBatch.h"
#include "app/bridge/ForwardCounts.h"
#include "app/bridge/ForwardingThread.h"
#include "app/bridge/LoopForwarding.h"
#include "app/bridge/PackedForwarding.h"
#include "app/bridge/SendFailures.h"
#include "app/bridge/SendOutcome.h"

class TComPort;
class TTraffic;
class TUdpSockUtil;

class Forwarder {
public:
    static constexpr int DatagramLimit = DatagramBatch::DatagramLimit;
    static constexpr int BatchDatagrams = DatagramBatch::BatchDatagrams;

    // `broadcastChoice` gives the "Als Broadcast" choice while the bridge is on, nothing
    // while it is off. Takes the UDP component's write-ready event.
    Forwarder(TComPort& port, TUdpSockUtil& udp, std::function<std::optional<bool>()> broadcastChoice);
    // Ends the thread; touches the port only to give its reader and a lent buffer back, and the
    // UDP component not at all.
    ~Forwarder();

    // The bridge was switched on with this target text: unicast goes there again whenever
    // broadcast is switched off. Drops whatever an earlier run still kept.
    void Started(const std::string& remoteHost);
    // The bridge was switched off, or its UDP side is set anew: the thread ends, and datagrams
    // waiting for room are dropped with the port's queues.
    void Stopped();

    // The bridge forwards now (the port open, the UDP side listening): where the port hands
    // its read side over, the thread forwards from here on and the chunk event stays silent.
    // Nothing when it runs already, or with packing. Ends by itself before the port closes.
    void Run();
    // Ends the thread if one runs; what waited or had been read goes out when it runs again.
    void Halt() { thread_.End(true); }
    // Whether the thread forwards.
    bool Threaded() const { return thread_.Running(); }
    // How long the thread has gone without reading, sending or waiting for the device or for
    // room: zero while it waits, and when none runs. From any thread.
    std::chrono::nanoseconds Stalled() const { return thread_.Stalled(); }
    // "Als Broadcast" changed: the next datagram goes as it says.
    void BroadcastChanged();

    // OnRxChar: `count` bytes are waiting. Forwards at least that many, or all there is.
    void Forward(int count);

    // Shows the first failure of a run, from the loop (default: the application's error box).
    void SetShowError(std::function<void(const std::exception_ptr&)> show) { failures_.SetShowError(std::move(show)); }
    // Told when a send succeeds after a run of failures, with the datagrams dropped in it.
    void SetOnSendingAgain(std::function<void(int dropped)> handler) { failures_.SetOnSendingAgain(std::move(handler)); }
    // Counts what goes out and what is dropped there; `firstAfterQuiet` is told when traffic
    // starts again after the counts were last reported quiet.
    void SetTraffic(TTraffic* traffic, std::function<void()> firstAfterQuiet)
    {
        counts_.SetTraffic(traffic, std::move(firstAfterQuiet));
    }

    // Where datagrams end (default: as the reads end). Set while stopped.
    void SetPacking(const TPacking& packing) { packed_.Set(packing); }
    // Sends what the packer keeps (a partial line): the bridge stops, or the device went.
    void FlushPacked() { packed_.Flush(); }

    // Whether datagrams wait for room in the socket queue (reading is paused meanwhile).
    bool WaitingForRoom() const
    {
        return Threaded() ? thread_.WaitingForRoom() : batch_.Pending() || packed_.WaitingForRoom();
    }
    // Bytes read from the port whose datagrams were sent or dropped, in all: for tests and
    // diagnostics, from any thread.
    std::uint64_t Handled() const { return counts_.Handled(); }
    // Told each time Handled grew, on the thread that forwards (for tests and diagnostics).
    void SetOnHandled(std::function<void()> handler);

private:
    void WriteReady();

    ForwardCounts counts_;
    SendFailures failures_{[this] { return thread_.Running(); }};  // asks only once the thread is made
    SendOutcome outcome_{counts_, failures_};
    BroadcastChoice choice_;
    DatagramBatch batch_;
    ForwardingThread thread_;
    LoopForwarding loop_;
    PackedForwarding packed_;
};
