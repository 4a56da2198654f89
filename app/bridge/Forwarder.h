#pragma once
// Forwarder: reads what the serial port has received and sends it on as UDP datagrams of
// at most 2047 bytes, cutting what it reads into datagrams of 2047 bytes (the last one
// shorter) and sending the full ones with one call as they come: one that the kernel cuts
// where the path allows it, else one for all. A datagram that cannot be sent is dropped and
// the first failure of a run is shown once, from the loop; a full socket queue, or a full
// queue on the way out, holds the unsent datagrams and pauses reading until there is room.
//
// Where the port hands its read side over (Run), a thread of its own forwards: it sleeps in
// the read, reads on while a burst lasts, sends, and waits for room itself, so the loop sees
// no chunk. Failures and their end reach the loop as queued calls, a device loss through the
// port. Elsewhere the chunk event forwards on the loop (Forward), reading on until a read
// brings less than a datagram's worth or a batch's worth was read.
#include <QObject>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge/Packing.h"
#include "udp/SocketLayer.h"

class TComPort;
class QTimer;
class EUSUError;
class TComReader;
class TTraffic;
class TUdpSockUtil;

class Forwarder : public QObject {
public:
    // Every datagram carries at most this many bytes.
    static constexpr int DatagramLimit = 2047;

    // `broadcastChoice` gives the "Als Broadcast" choice while the bridge is on, nothing
    // while it is off. Takes the UDP component's write-ready event.
    Forwarder(TComPort& port, TUdpSockUtil& udp, std::function<std::optional<bool>()> broadcastChoice);
    // Ends the thread; touches the port only to give its reader and a lent buffer back, and the
    // UDP component not at all.
    ~Forwarder() override;

    // The bridge was switched on with this target text: unicast goes there again whenever
    // broadcast is switched off. Drops whatever an earlier run still held.
    void Started(const std::string& remoteHost);
    // The bridge was switched off, or its UDP side is set anew: the thread ends, and held
    // datagrams are dropped with the port's queues.
    void Stopped();

    // The bridge forwards now (the port open, the UDP side listening): where the port hands
    // its read side over, the thread forwards from here on and the chunk event stays silent.
    // Nothing when it runs already. Ends by itself before the port closes.
    void Run();
    // Ends the thread if one runs; what it held or had read goes out when it runs again.
    void Halt();
    // Whether the thread forwards.
    bool Threaded() const { return threaded_; }
    // How long the thread has gone without reading, sending or waiting for the device or for
    // room: zero while it waits, and when none runs. From any thread.
    std::chrono::nanoseconds Stalled() const;
    // "Als Broadcast" changed: the next datagram goes as it says.
    void BroadcastChanged();

    // OnRxChar: `count` bytes are waiting. Forwards at least that many, or all there is.
    void Forward(int count);

    // Shows the first failure of a run, from the loop (default: the application's error box).
    void SetShowError(std::function<void(const std::exception_ptr&)> show) { showError_ = std::move(show); }
    // Told when a send succeeds after a run of failures, with the datagrams dropped in it.
    void SetOnSendingAgain(std::function<void(int dropped)> handler) { onSendingAgain_ = std::move(handler); }
    // Counts what goes out and what is dropped there; `firstAfterQuiet` is told when traffic
    // starts again after the counts were last reported quiet.
    void SetTraffic(TTraffic* traffic, std::function<void()> firstAfterQuiet)
    {
        traffic_ = traffic;
        onTraffic_ = std::move(firstAfterQuiet);
    }

    // Where datagrams end (default: as the reads end). Packing forwards from the loop, with a
    // timer only while a gap's bytes are held. Set while stopped.
    void SetPacking(const TPacking& packing);
    // Sends what packing holds (a partial line): the bridge stops, or the device went.
    void FlushPacked();

    // Whether datagrams wait for room in the socket queue (reading is paused meanwhile).
    bool Holding() const
    {
        return threaded_ ? threadHolding_.load(std::memory_order_relaxed) : next_ < count_ || !packed_.empty();
    }
    // Bytes read from the port whose datagrams were sent or dropped, in all: for tests and
    // diagnostics, from any thread.
    std::uint64_t Handled() const { return handled_.load(std::memory_order_relaxed); }
    // Told each time Handled grew, on the thread that forwards (for tests and diagnostics).
    void SetOnHandled(std::function<void()> handler);

    // Datagrams one batch holds at the most: the most one event reads before the loop
    // gets its turn again.
    static constexpr int BatchDatagrams = 32;
    // While a batch is read, full datagrams leave as soon as this many are read. Where every
    // datagram costs the kernel a send of its own, each read's leave at once, so that the
    // port's driver refills its buffer while they are sent; where the kernel cuts one send
    // into datagrams, a send of several costs hardly more than one, and the whole batch
    // goes at once. Both measured against the other choices (1, 2, 4, 8, 32).
    static constexpr int SendEveryDatagram = 1;
    static constexpr int SendEveryCut = BatchDatagrams;

private:
    // Reads and sends until `count` bytes went out or nothing is waiting; false when the
    // socket queue filled up and reading has to wait.
    bool ReadAndSend(int count);
    // Sends datagrams next_ to count_ of the batch (the last one ends at filled_ or at a
    // full datagram) and moves what is left to the front; false when the rest is held.
    bool SendBatch();
    void ApplyBroadcastChoice();
    // A datagram of `bytes` could not be sent: dropped.
    void SendFailed(const EUSUError& error, std::uint64_t bytes);
    // `datagrams` holding `bytes` went out.
    void SendSucceeded(int datagrams, int bytes);
    void ShowPendingError();
    void WriteReady();
    // Packing: reads what is waiting into the packer; sends the datagrams it made; false while
    // the rest is held for room.
    bool ReadPacked();
    bool SendPacked();
    // The thread's body, and its wait for room after a held send: false when told to end.
    void Body(TComReader& reader);
    bool AwaitRoom(int& pauseMs);
    void Handle(std::uint64_t bytes);
    // Ends the thread; `giveSocketBack` false leaves the UDP component alone (the destructor).
    void End(bool giveSocketBack);
    // What the thread tells the loop, in order: plain values, the loop makes the exception.
    struct Told {
        enum class Kind { Failed, SendingAgain, Escaped } kind;
        std::string message;  // Failed, Escaped
        int code = 0;         // Failed: the component's code and API
        std::string api;
        int dropped = 0;
        std::uint64_t run = 0;
    };
    void Tell(Told told);
    void TellFromLoop();

    TComPort& port_;
    TUdpSockUtil& udp_;
    std::function<std::optional<bool>()> broadcastChoice_;
    std::string remoteHost_;

    // One batch: the bytes of one round of reads, contiguous, datagram i at i * DatagramLimit.
    // The thread's while it runs, the loop's otherwise.
    // Left unfilled: a page of it is memory only once bytes came that far.
    std::array<unsigned char, BatchDatagrams * DatagramLimit> bytes_;
    std::array<udp::TUdpDatagram, BatchDatagrams> datagrams_;  // where the batch's datagrams are, made for each send
    int filled_ = 0;  // bytes in the batch; those past count_'s datagrams start the next one
    int count_ = 0;   // datagrams in the batch
    int next_ = 0;    // the first one not yet sent
    int sendEvery_ = SendEveryDatagram;  // as the last send of several went
    bool failing_ = false;  // the last send failed: a run of failures goes on
    int dropped_ = 0;       // datagrams dropped in this run of failures

    // The thread, and what ends it.
    std::thread thread_;
    bool threaded_ = false;  // set before it starts, cleared after it ended
    std::atomic<bool> halting_{false};
    TComReader* reader_ = nullptr;
    udp::TRoomWake roomWake_;
    std::atomic<bool> threadHolding_{false};
    // Steady-clock ticks of the thread's last read, send or wake; zero while it waits.
    std::atomic<std::int64_t> busySince_{0};
    std::atomic<std::uint64_t> handled_{0};
    std::function<void()> onHandled_;
    std::mutex toldMutex_;
    std::deque<Told> told_;
    std::uint64_t run_ = 0;  // counts Started: what a queued call of an earlier run tells is stale

    std::function<void(const std::exception_ptr&)> showError_;
    std::function<void(int)> onSendingAgain_;
    std::unique_ptr<TPacker> packer_;  // null: no packing
    std::deque<std::string> packed_;   // datagrams packing made, not yet sent
    QTimer* gapTimer_ = nullptr;
    TTraffic* traffic_ = nullptr;
    std::function<void()> onTraffic_;
    std::exception_ptr pendingError_; // the first failure of a run, not yet shown
    bool showScheduled_ = false;
    bool showing_ = false;
};
