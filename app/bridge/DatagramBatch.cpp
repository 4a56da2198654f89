#include "app/bridge/DatagramBatch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/bridge/SendOutcome.h"
#include "udp/UdpSockUtil.h"

bool DatagramBatch::Send()
{
    if (next_ >= count_)
        return true;
    const int end = std::min(filled_, count_ * DatagramLimit);
    // Two datagrams or more: first as one send that the kernel cuts.
    if (count_ - next_ >= 2) {
        const int offset = next_ * DatagramLimit;
        const int sent = udp_.SendSegmented(bytes_.data() + offset, end - offset, DatagramLimit, 0);
        if (sent == 0)
            return false;  // a full queue: waits until the socket reports room
        sendEvery_ = sent > 0 ? SendEveryCut : SendEveryDatagram;
        if (sent > 0) {
            outcome_.Sent(count_ - next_, end - offset);
            next_ = count_;
            outcome_.CountHandled(std::uint64_t(end - offset));
        }
        // Else refused or failed: one datagram each, which reports as it always does.
    }
    if (next_ < count_) {
        TUdpDatagram* datagrams = datagrams_.data();
        for (int i = next_; i < count_; ++i)
            datagrams[i] = {bytes_.data() + i * DatagramLimit, std::min(DatagramLimit, end - i * DatagramLimit)};
        while (next_ < count_) {
            int sent = 0;
            try {
                sent = udp_.SendBufs(datagrams + next_, count_ - next_, 0);
            } catch (const EUSUError& e) {
                // It cannot be delivered: dropped, and the others go on.
                outcome_.Failed(e, std::uint64_t(datagrams[next_].Len));
                outcome_.CountHandled(std::uint64_t(datagrams[next_].Len));
                ++next_;
                continue;
            }
            if (sent <= 0)
                return false;  // a full queue: waits until the socket reports room
            std::uint64_t bytes = 0;
            for (int i = next_; i < next_ + sent; ++i)
                bytes += std::uint64_t(datagrams[i].Len);
            outcome_.Sent(sent, int(bytes));
            outcome_.CountHandled(bytes);
            next_ += sent;
        }
    }
    // What is left is the start of the next datagram.
    const int rest = filled_ - end;
    if (rest > 0)
        std::memmove(bytes_.data(), bytes_.data() + end, std::size_t(rest));
    filled_ = rest;
    count_ = next_ = 0;
    return true;
}
