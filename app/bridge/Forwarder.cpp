#include "app/bridge/Forwarder.h"
#include "app/bridge/Traffic.h"

#include <QPointer>

#include <algorithm>
#include <cstring>
#include <utility>

#include "framework/Application.h"
#include "serial/CPort.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

Forwarder::Forwarder(TComPort& port, TUdpSockUtil& udp, std::function<std::optional<bool>()> broadcastChoice)
    : port_(port), udp_(udp), broadcastChoice_(std::move(broadcastChoice))
{
    udp_.SetOnWriteReady([this](TObject*) { WriteReady(); });
}

Forwarder::~Forwarder() = default;

void Forwarder::Started(const std::string& remoteHost)
{
    remoteHost_ = remoteHost;
    filled_ = count_ = next_ = 0;
    // A new run of the bridge tells of its first failure again.
    failing_ = false;
    dropped_ = 0;
}

void Forwarder::Stopped() { filled_ = count_ = next_ = 0; }

void Forwarder::Forward(int count)
{
    // While datagrams are held the device keeps what arrives; a new event is a chance to
    // find room, not a reason to read.
    if (Holding() && !SendBatch())
        return;
    ReadAndSend(count);
}

bool Forwarder::ReadAndSend(int count)
{
    constexpr int capacity = BatchDatagrams * DatagramLimit;
    int forwarded = 0;
    bool drained = false;
    while (forwarded < count && !drained) {
        // One round: at most a batch's worth, then the loop gets its turn.
        filled_ = count_ = next_ = 0;
        int round = 0;
        for (;;) {
            // A small chunk is read as counted: one read call, no look for more. Otherwise all
            // the round has room for, so that one read takes whatever the port holds.
            const bool asCounted = forwarded == 0 && count < DatagramLimit;
            const int want = asCounted ? count : capacity - std::max(round, filled_);
            int got = 0;
            try {
                got = port_.ReadBytes(bytes_.data() + filled_, want);
            } catch (...) {
                // The bytes read before a failing read still go out.
                count_ = (filled_ + DatagramLimit - 1) / DatagramLimit;
                SendBatch();
                throw;
            }
            if (got > 0) {
                filled_ += got;
                round += got;
                forwarded += got;
            }
            // Less than a datagram's worth was all that was waiting: what comes later brings an
            // event of its own. More, and more is likely on its way while a burst lasts.
            drained = got <= 0 || (asCounted ? got < want : got < DatagramLimit);
            if (drained || asCounted || round >= capacity) {
                count_ = (filled_ + DatagramLimit - 1) / DatagramLimit;
                if (!SendBatch())
                    return false;
                break;
            }
            // While the round goes on, the full datagrams leave now: the port's driver fills
            // its buffer again meanwhile, instead of waiting for the whole round to be sent.
            if (filled_ / DatagramLimit >= sendEvery_) {
                count_ = filled_ / DatagramLimit;
                if (!SendBatch()) {
                    // Held: the started datagram waits with them, so no byte is left behind.
                    count_ = (filled_ + DatagramLimit - 1) / DatagramLimit;
                    return false;
                }
            }
        }
    }
    return true;
}

bool Forwarder::SendBatch()
{
    if (next_ >= count_)
        return true;
    ApplyBroadcastChoice();
    const int end = std::min(filled_, count_ * DatagramLimit);
    // Two datagrams or more: first as one send that the kernel cuts.
    if (count_ - next_ >= 2) {
        const int offset = next_ * DatagramLimit;
        const int sent = udp_.SendSegmented(bytes_.data() + offset, end - offset, DatagramLimit, 0);
        if (sent == 0)
            return false;  // a full queue: held until the socket reports room
        sendEvery_ = sent > 0 ? SendEveryCut : SendEveryDatagram;
        if (sent > 0) {
            SendSucceeded(count_ - next_, end - offset);
            next_ = count_;
        }
        // Else refused or failed: one datagram each, which reports as it always does.
    }
    if (next_ < count_) {
        TUdpDatagram datagrams[BatchDatagrams];
        for (int i = 0; i < count_; ++i)
            datagrams[i] = {bytes_.data() + i * DatagramLimit, std::min(DatagramLimit, end - i * DatagramLimit)};
        while (next_ < count_) {
            int sent = 0;
            try {
                sent = udp_.SendBufs(datagrams + next_, count_ - next_, 0);
            } catch (const EUSUError&) {
                // It cannot be delivered: dropped, and the others go on.
                SendFailed();
                ++next_;
                continue;
            }
            if (sent <= 0)
                return false;  // a full queue: held until the socket reports room
            int bytes = 0;
            for (int i = next_; i < next_ + sent; ++i)
                bytes += int(datagrams[i].Len);
            SendSucceeded(sent, bytes);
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

void Forwarder::ApplyBroadcastChoice()
{
    const std::optional<bool> wanted = broadcastChoice_();
    if (!wanted)
        return;
    // Broadcast left the target at 255.255.255.255: unicast goes to the switch-on target again.
    if (!*wanted && udp_.Broadcast() && !remoteHost_.empty())
        udp_.SetRemoteHost(remoteHost_);
    udp_.SetBroadcast(*wanted);
}

void Forwarder::SendSucceeded(int datagrams, int bytes)
{
    if (traffic_ && traffic_->Sent(std::uint64_t(bytes), std::uint64_t(datagrams)) && onTraffic_)
        onTraffic_();
    if (!failing_)
        return;
    failing_ = false;
    const int dropped = std::exchange(dropped_, 0);
    if (onSendingAgain_)
        onSendingAgain_(dropped);
}

void Forwarder::SendFailed()
{
    ++dropped_;
    if (traffic_)
        traffic_->Dropped(1);
    if (failing_)
        return;
    failing_ = true;
    pendingError_ = std::current_exception();
    if (showScheduled_ || showing_)
        return;
    showScheduled_ = true;
    // The box has a loop of its own: shown from the window's loop, never inside the hand-over.
    QMetaObject::invokeMethod(this, [this] { ShowPendingError(); }, Qt::QueuedConnection);
}

void Forwarder::ShowPendingError()
{
    showScheduled_ = false;
    if (!pendingError_)
        return;
    const QPointer<Forwarder> alive(this);
    showing_ = true;
    if (showError_)
        showError_(std::exchange(pendingError_, nullptr));
    else
        Application().ShowException(std::exchange(pendingError_, nullptr));
    if (!alive)
        return;
    showing_ = false;
    // A new run of failures began while the box was open.
    if (pendingError_) {
        showScheduled_ = true;
        QMetaObject::invokeMethod(this, [this] { ShowPendingError(); }, Qt::QueuedConnection);
    }
}

void Forwarder::WriteReady()
{
    if (!Holding())
        return;
    Application().Guard([this] {
        if (!SendBatch() || !port_.Connected())
            return;
        try {
            // The events for what waits now came while reading was paused.
            const int waiting = port_.InputQueueCount();
            if (waiting > 0)
                ReadAndSend(waiting);
        } catch (const EComPort&) {
            // As from the chunk handler, a failing read shows no box: a device that has gone is
            // the port's to report, and the window closes and waits for it.
        }
    });
}
