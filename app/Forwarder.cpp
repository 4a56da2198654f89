#include "app/Forwarder.h"

#include <QPointer>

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
    int forwarded = 0;
    bool drained = false;
    while (forwarded < count && !drained) {
        try {
            drained = ReadBatch(count, forwarded);
        } catch (...) {
            // The bytes read before a failing read still go out.
            SendBatch();
            throw;
        }
        if (!SendBatch())
            return false;
    }
    return true;
}

bool Forwarder::ReadBatch(int count, int& forwarded)
{
    constexpr int capacity = BatchDatagrams * DatagramLimit;
    filled_ = count_ = next_ = 0;
    bool drained = false;
    // The batch counts what it holds even when a read fails on the way.
    struct Count {
        Forwarder& f;
        ~Count() { f.count_ = (f.filled_ + DatagramLimit - 1) / DatagramLimit; }
    } counted{*this};
    while (filled_ < capacity) {
        // A small chunk is read as counted: one read call, no look for more. Otherwise all
        // the batch has room for, so that one read takes whatever the port holds.
        const bool asCounted = forwarded == 0 && count < DatagramLimit;
        const int want = asCounted ? count : capacity - filled_;
        const int got = port_.ReadBytes(bytes_.data() + filled_, want);
        if (got <= 0) {
            drained = true;
            break;
        }
        filled_ += got;
        forwarded += got;
        if (asCounted) {
            drained = got < want;
            break;
        }
        // Less than a datagram's worth was all that was waiting: what comes later brings an
        // event of its own. More, and more is likely on its way while a burst lasts.
        if (got < DatagramLimit) {
            drained = true;
            break;
        }
    }
    return drained;
}

bool Forwarder::SendBatch()
{
    if (next_ >= count_)
        return true;
    ApplyBroadcastChoice();
    // Two datagrams or more: first as one send that the kernel cuts.
    if (count_ - next_ >= 2) {
        const int offset = next_ * DatagramLimit;
        const int sent = udp_.SendSegmented(bytes_.data() + offset, filled_ - offset, DatagramLimit, 0);
        if (sent == 0)
            return false;  // a full queue: held until the socket reports room
        if (sent > 0) {
            SendSucceeded();
            filled_ = count_ = next_ = 0;
            return true;
        }
        // Refused or failed: one datagram each, which reports as it always does.
    }
    TUdpDatagram datagrams[BatchDatagrams];
    for (int i = 0; i < count_; ++i)
        datagrams[i] = {bytes_.data() + i * DatagramLimit, DatagramSize(i)};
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
        SendSucceeded();
        next_ += sent;
    }
    filled_ = count_ = next_ = 0;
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

void Forwarder::SendSucceeded()
{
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
