#pragma once
// PackedForwarding: with packing on, datagrams end by a rule (after a newline, at a sentence's
// end, or after a quiet gap) instead of where the reads end; bad checksums are counted. It forwards from the loop, with a timer only while the
// packer keeps a gap's bytes. The batch's buffer is lent to the port, so that each chunk is
// copied from the driver once; the datagrams the packer made wait here for room.
#include <deque>
#include <memory>
#include <string>

#include "app/bridge/Packing.h"

class BroadcastChoice;
class DatagramBatch;
class QTimer;
class SendOutcome;
class TComPort;
class TUdpSockUtil;

class PackedForwarding {
public:
    PackedForwarding(TComPort& port, TUdpSockUtil& udp, DatagramBatch& batch, BroadcastChoice& choice,
                     SendOutcome& outcome);
    // Gives the lent buffer back; the UDP component is not touched.
    ~PackedForwarding();

    // Where datagrams end; Reads: no packing. Set while stopped.
    void Set(const TPacking& packing);
    bool On() const { return packer_ != nullptr; }
    // Whether datagrams it made wait for room in the socket queue (reading is paused meanwhile).
    bool WaitingForRoom() const { return !unsent_.empty(); }

    // OnRxChar: reads what is waiting into the packer and sends the datagrams it made; false
    // while the rest waits for room.
    bool Read();
    // Sends what the packer keeps (a partial line): the gap passed, the bridge stops, or the device went.
    void Flush();
    // The socket reports room: what waits goes, then what came while reading was paused.
    void RoomCame();
    // Drops what waits and what the packer keeps.
    void Clear();

private:
    // Sends the datagrams made; false while the rest waits for room.
    bool Send();

    TComPort& port_;
    TUdpSockUtil& udp_;
    DatagramBatch& batch_;
    BroadcastChoice& choice_;
    SendOutcome& outcome_;
    std::unique_ptr<TPacker> packer_;  // null: no packing
    std::deque<std::string> unsent_;   // datagrams the packer made, not yet sent
    std::unique_ptr<QTimer> gapTimer_;
};
