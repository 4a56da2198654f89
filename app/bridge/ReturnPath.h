#pragma once
// ReturnPath: the datagrams that allowed sources send to the bridge's local port are written
// to the device unchanged, whole and in the order they came; any other is dropped and
// counted, with a line per source address at most once a minute. A datagram the full output
// queue did not take whole stays part written: its rest goes first, and the socket is not read
// until the port reports room; the socket's own queue keeps what comes meanwhile. Off (no sources), it reads nothing.
#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "app/bridge/ReturnSource.h"

struct BridgeError;
class TComPort;
class TTraffic;
class TUdpSockUtil;

class ReturnPath : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    // The largest datagram IPv4 carries: each is read whole into a buffer this size.
    static constexpr int DatagramLimit = 65507;
    // Datagrams read in one turn of the loop at the most; more waiting brings OnReceive again.
    static constexpr int DatagramsPerTurn = 64;
    // A refused source address gets a line at most once in this time.
    static constexpr std::chrono::seconds RefusedLineEvery{60};
    // The source addresses whose last line is remembered. When every one of them had its line
    // within the minute, a new address is counted without a line.
    static constexpr std::size_t RefusedAddressesKept = 64;

    // Takes the UDP component's OnReceive and the port's OnOutputRoom. `tell` gets the lines
    // for refused sources, `tellError` the first failure of a run of failed writes or reads;
    // both from the loop, after the handler returned.
    ReturnPath(TComPort& port, TUdpSockUtil& udp, std::function<void(const BridgeError&)> tell,
               std::function<void(const std::exception_ptr&)> tellError);
    // Touches neither the port nor the UDP component, which may be gone already.
    ~ReturnPath() override;

    // The socket listens anew, for these sources; empty: off, nothing is read. The rest of a
    // datagram part written before is written first all the same: none is left half written.
    void Started(const std::vector<TReturnSource>& sources);
    // The bridge was switched off: off, and the rest of a part-written datagram is dropped.
    void Stopped();
    // The port closed: the rest of a part-written datagram can go nowhere and is dropped, and
    // so is what comes from an allowed source until it is open again.
    void PortClosed();

    // OnReceive: datagrams wait at the socket.
    void Receive();

    bool On() const { return !sources_.empty(); }
    // Whether a datagram is part written: its rest waits for room in the output queue (the
    // socket is not read meanwhile).
    bool PartWritten() const { return restAt_ < restEnd_; }
    // Datagrams written whole to the device.
    std::uint64_t Written() const { return written_; }
    // Datagrams from sources not allowed, dropped.
    std::uint64_t Refused() const { return refused_; }
    // Datagrams from allowed sources that were not written whole: no port open, a write that
    // failed, or longer than the buffer.
    std::uint64_t Dropped() const { return dropped_; }

    // Where the bytes written and the datagrams refused are counted for the run. They start
    // no report: an idle line with the return path on keeps no timer, and the next report or
    // look at the counts shows them.
    void SetTraffic(TTraffic* traffic) { traffic_ = traffic; }

    // The clock the once-a-minute rule reads; for tests.
    void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

private:
    // Reads and writes until nothing waits, a turn's worth was read, or one is part written.
    void ReadAndWrite();
    // Writes the datagram in hand, [restAt_, restEnd_); false when it stays part written.
    bool Write();
    // OnOutputRoom: the unwritten rest first, then reading goes on.
    void Resume();
    void Refuse(std::uint32_t address, std::uint16_t port);
    // A write or a read failed: told once per run of failures, from the loop.
    void Failed(const std::exception_ptr& error, bool writing);
    // Reading goes on from the loop, where it stopped while a datagram was part written.
    void ResumeLater();

    TComPort& port_;
    TUdpSockUtil& udp_;
    std::function<void(const BridgeError&)> tell_;
    std::function<void(const std::exception_ptr&)> tellError_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    TTraffic* traffic_ = nullptr;

    std::vector<TReturnSource> sources_;
    // Left unfilled: a page of it is memory only once a datagram came that long.
    std::unique_ptr<unsigned char[]> buffer_;
    int restAt_ = 0;   // what of the datagram in hand is not written yet: [restAt_, restEnd_) of buffer_
    int restEnd_ = 0;
    bool failing_ = false;

    std::uint64_t written_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t dropped_ = 0;
    struct LastLine {
        std::uint32_t address;
        Clock::time_point at;
    };
    std::vector<LastLine> lines_;
};
