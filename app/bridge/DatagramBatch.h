#pragma once
// DatagramBatch: the bytes of one round of reads, contiguous, cut into datagrams of at most
// 2047 bytes (datagram i at i * DatagramLimit) and sent with one call where the kernel cuts
// them, else with one call for all. Whoever forwards fills it: the thread while it runs, the
// loop otherwise. No lock, no allocation, no virtual call on its way.
#include <array>

#include "udp/SocketLayer.h"

class EUSUError;
class SendOutcome;
class TUdpSockUtil;

class DatagramBatch {
public:
    // Every datagram carries at most this many bytes.
    static constexpr int DatagramLimit = 2047;
    // Datagrams one batch holds at the most: the most one event reads before the loop
    // gets its turn again.
    static constexpr int BatchDatagrams = 32;
    static constexpr int Capacity = BatchDatagrams * DatagramLimit;
    // While a batch is read, full datagrams leave as soon as this many are read. Where every
    // datagram costs the kernel a send of its own, each read's leave at once, so that the
    // port's driver refills its buffer while they are sent; where the kernel cuts one send
    // into datagrams, a send of several costs hardly more than one, and the whole batch
    // goes at once. Both measured against the other choices (1, 2, 4, 8, 32).
    static constexpr int SendEveryDatagram = 1;
    static constexpr int SendEveryCut = BatchDatagrams;

    DatagramBatch(TUdpSockUtil& udp, SendOutcome& outcome) : udp_(udp), outcome_(outcome) {}

    // Sends the cut datagrams not yet sent (the last one ends at the filled end or at a full
    // datagram) and moves what is left to the front; false when the rest waits for room.
    bool Send();
    // Drops everything in it.
    void Clear() { filled_ = count_ = next_ = 0; }

    // Cut datagrams wait to be sent.
    bool Pending() const { return next_ < count_; }
    // Cuts all that is filled, the last datagram shorter.
    void CutAll() { count_ = (filled_ + DatagramLimit - 1) / DatagramLimit; }
    // Cuts the full datagrams alone: the started one is read on into.
    void CutFull() { count_ = filled_ / DatagramLimit; }

    unsigned char* Data() { return bytes_.data(); }
    // Where the next read goes, the room left there, and `got` bytes were read there.
    unsigned char* Free() { return bytes_.data() + filled_; }
    int Room() const { return Capacity - filled_; }
    void Filled(int got) { filled_ += got; }
    int Size() const { return filled_; }
    int FullDatagrams() const { return filled_ / DatagramLimit; }
    // As the last send of several went.
    int SendEvery() const { return sendEvery_; }

private:
    TUdpSockUtil& udp_;
    SendOutcome& outcome_;
    // Left unfilled: a page of it is memory only once bytes came that far.
    std::array<unsigned char, Capacity> bytes_;
    std::array<udp::TUdpDatagram, BatchDatagrams> datagrams_;  // where the datagrams are, made for each send
    int filled_ = 0;  // bytes in it; those past count_'s datagrams start the next one
    int count_ = 0;   // datagrams cut
    int next_ = 0;    // the first one not yet sent
    int sendEvery_ = SendEveryDatagram;
};
