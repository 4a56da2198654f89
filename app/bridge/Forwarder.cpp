#include "app/bridge/Forwarder.h"

#include <QTimer>
#include "app/bridge/Traffic.h"

#include <QPointer>

#include <deque>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/ComReader.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

namespace {
// After a send that a queue on the way out dropped, the thread tries again after a pause,
// doubled up to the longest while the drops go on, as the loop's FD_WRITE comes after one.
constexpr int kShortestPauseMs = 1;
constexpr int kLongestPauseMs = 16;

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

Forwarder::Forwarder(TComPort& port, TUdpSockUtil& udp, std::function<std::optional<bool>()> broadcastChoice)
    : port_(port), udp_(udp), broadcastChoice_(std::move(broadcastChoice))
{
    udp_.SetOnWriteReady([this](TObject*) { WriteReady(); });
}

Forwarder::~Forwarder()
{
    End(false);
    if (packer_)
        port_.LendReadBuffer(nullptr, 0);
}

void Forwarder::Started(const std::string& remoteHost)
{
    Halt();
    remoteHost_ = remoteHost;
    filled_ = count_ = next_ = 0;
    // A new run of the bridge tells of its first failure again.
    failing_ = false;
    dropped_ = 0;
    ++run_;
}

void Forwarder::Stopped()
{
    Halt();
    filled_ = count_ = next_ = 0;
    packed_.clear();
    if (packer_)
        packer_->Clear();
    if (gapTimer_)
        gapTimer_->stop();
}

void Forwarder::SetPacking(const TPacking& packing)
{
    if (packing.mode == TPacking::Mode::Reads) {
        if (packer_)
            port_.LendReadBuffer(nullptr, 0);
        packer_.reset();
        return;
    }
    packer_ = std::make_unique<TPacker>(packing, DatagramLimit);
    // Packed, the batch buffer only ever takes what a read brings, on the loop: the port's
    // look may read into it, so each chunk is copied from the driver once.
    port_.LendReadBuffer(bytes_.data(), int(bytes_.size()));
    if (!gapTimer_) {
        gapTimer_ = new QTimer(this);
        gapTimer_->setSingleShot(true);
        connect(gapTimer_, &QTimer::timeout, this, [this] { FlushPacked(); });
    }
    gapTimer_->setInterval(packing.gapMs);
}

void Forwarder::FlushPacked()
{
    if (!packer_)
        return;
    gapTimer_->stop();
    packer_->Flush([this](const unsigned char* b, std::size_t n) { packed_.emplace_back(reinterpret_cast<const char*>(b), n); });
    Application().Guard([this] { SendPacked(); });
}

bool Forwarder::ReadPacked()
{
    if (!SendPacked())
        return false;
    const auto keep = [this](const unsigned char* b, std::size_t n) {
        packed_.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    for (;;) {
        const int got = port_.ReadBytes(bytes_.data(), int(bytes_.size()));
        if (got <= 0)
            break;
        packer_->Take(bytes_.data(), std::size_t(got), keep);
        if (got < int(bytes_.size()))
            break;
    }
    // A gap is counted from the last byte: the timer runs only while bytes are held.
    if (packer_->Packing().mode == TPacking::Mode::Gap && packer_->Held() > 0)
        gapTimer_->start();
    else
        gapTimer_->stop();
    return SendPacked();
}

bool Forwarder::SendPacked()
{
    if (packed_.empty())
        return true;
    ApplyBroadcastChoice();
    while (!packed_.empty()) {
        TUdpDatagram datagrams[BatchDatagrams];
        const int n = int(std::min<std::size_t>(packed_.size(), BatchDatagrams));
        for (int i = 0; i < n; ++i)
            datagrams[i] = {reinterpret_cast<const unsigned char*>(packed_[std::size_t(i)].data()),
                            int(packed_[std::size_t(i)].size())};
        int sent = 0;
        try {
            sent = udp_.SendBufs(datagrams, n, 0);
        } catch (const EUSUError& e) {
            SendFailed(e, packed_.front().size());
            Handle(packed_.front().size());
            packed_.pop_front();
            continue;
        }
        if (sent <= 0)
            return false;  // a full queue: held until the socket reports room
        std::uint64_t bytes = 0;
        for (int i = 0; i < sent; ++i)
            bytes += packed_[std::size_t(i)].size();
        SendSucceeded(sent, int(bytes));
        Handle(bytes);
        packed_.erase(packed_.begin(), packed_.begin() + sent);
    }
    return true;
}

void Forwarder::Run()
{
    // Packing cuts by line or gap: it stays with the loop and its timer.
    if (threaded_ || packer_)
        return;
    TComReader* reader = port_.TakeReader([this] { Halt(); });
    if (!reader)
        return;
    // Applied here, on the loop: the thread leaves the UDP component's settings alone. The
    // socket is tied here too, and its reports are the thread's sends' from now on.
    ApplyBroadcastChoice();
    udp_.SetSendingThread(true);
    reader_ = reader;
    threaded_ = true;
    threadHolding_ = next_ < count_;
    try {
        thread_ = std::thread([this, reader] {
            try {
                Body(*reader);
            } catch (const EAbort&) {
                // Silent, as at the top-level handler.
            } catch (const std::exception& e) {
                // Nothing it calls throws but for want of memory: told as the loop tells what
                // escapes a handler, and forwarding ends until the port opens again.
                Tell({Told::Kind::Escaped, e.what(), 0, {}, 0, run_});
            } catch (...) {
                Tell({Told::Kind::Escaped, "Unknown exception", 0, {}, 0, run_});
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the chunk event forwards, as for a device that cannot sleep in a read.
        threaded_ = false;
        reader_ = nullptr;
        udp_.SetSendingThread(false);
        port_.ReturnReader();
    }
}

void Forwarder::Halt() { End(true); }

void Forwarder::End(bool giveSocketBack)
{
    if (!threaded_)
        return;
    halting_ = true;
    reader_->Wake();
    roomWake_.Set();
    thread_.join();
    roomWake_.Reset();
    halting_ = false;
    threaded_ = false;
    reader_ = nullptr;
    if (giveSocketBack)
        udp_.SetSendingThread(false);
    port_.ReturnReader();
}

void Forwarder::BroadcastChanged()
{
    if (!threaded_)
        return;
    const std::optional<bool> wanted = broadcastChoice_();
    if (!wanted || *wanted == udp_.Broadcast())
        return;
    // The thread sends with the settings it started with: it starts again with the new ones.
    Halt();
    Run();
}

void Forwarder::Body(TComReader& reader)
{
    const udp::TOwnRoomWait ownRoomWait;
    constexpr int capacity = BatchDatagrams * DatagramLimit;
    // Bytes an earlier run read on into and did not send yet: a burst to be read on, not a
    // sleep that could keep them.
    bool readingOn = filled_ > 0;
    int pauseMs = kShortestPauseMs;
    // The watchdog's view: a stamp at each step, none while asleep. The vDSO answers the clock.
    struct Waiting {
        std::atomic<std::int64_t>& since;
        ~Waiting() { since.store(0, std::memory_order_relaxed); }
    } const idleAtEnd{busySince_};
    busySince_.store(SteadyNow(), std::memory_order_relaxed);
    for (;;) {
        if (next_ < count_) {
            if (!SendBatch()) {
                threadHolding_ = true;
                if (!AwaitRoom(pauseMs))
                    return;
                continue;
            }
            pauseMs = kShortestPauseMs;
            threadHolding_ = false;
        }
        // Asleep in the read while nothing comes; while a burst lasts, what it brings is read
        // on without sleeping until a read brings less than a datagram's worth.
        int got = 0, error = 0;
        if (!readingOn)
            busySince_.store(0, std::memory_order_relaxed);
        const TComReader::Result result =
            reader.Read(bytes_.data() + filled_, capacity - filled_, !readingOn, got, error);
        busySince_.store(SteadyNow(), std::memory_order_relaxed);
        if (result == TComReader::Result::Woken)
            return;
        filled_ += got;
        if (result != TComReader::Result::Bytes) {
            // The bytes read before the device went still go out; the port tells of the loss.
            count_ = (filled_ + DatagramLimit - 1) / DatagramLimit;
            if (!SendBatch())
                threadHolding_ = true;
            return;
        }
        readingOn = got >= DatagramLimit;
        if (!readingOn || filled_ >= capacity) {
            count_ = (filled_ + DatagramLimit - 1) / DatagramLimit;
        } else if (filled_ / DatagramLimit >= sendEvery_) {
            // The full datagrams leave while the burst goes on; the started one is read on.
            count_ = filled_ / DatagramLimit;
        } else {
            continue;
        }
        if (SendBatch())
            continue;
        threadHolding_ = true;
        if (!AwaitRoom(pauseMs))
            return;
    }
}

bool Forwarder::AwaitRoom(int& pauseMs)
{
    // A dropped datagram (a queue on the way out had no room) and broadcast, whose socket
    // lives for one datagram, have nothing to wait on: a pause.
    const bool noBuffers = udp::SocketLayer::WSAGetLastError() == udp::WSAENOBUFS || udp_.Broadcast();
    busySince_.store(0, std::memory_order_relaxed);
    int result = udp::Sockets().AwaitRoom(udp_.ListenSocket(), roomWake_, noBuffers ? pauseMs : -1);
    if (noBuffers || result == udp::SOCKET_ERROR)
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    if (result == udp::SOCKET_ERROR)
        udp::Sockets().AwaitRoom(udp_.ListenSocket(), roomWake_, pauseMs);
    busySince_.store(SteadyNow(), std::memory_order_relaxed);
    return !halting_;
}

std::chrono::nanoseconds Forwarder::Stalled() const
{
    const std::int64_t since = busySince_.load(std::memory_order_relaxed);
    if (since == 0)
        return {};
    return std::max(std::chrono::steady_clock::duration(SteadyNow() - since), std::chrono::steady_clock::duration::zero());
}

void Forwarder::SetOnHandled(std::function<void()> handler)
{
    // The thread calls it: set while none runs.
    const bool threaded = threaded_;
    Halt();
    onHandled_ = std::move(handler);
    if (threaded)
        Run();
}

void Forwarder::Handle(std::uint64_t bytes)
{
    handled_ += bytes;
    if (onHandled_)
        onHandled_();
}

void Forwarder::Forward(int count)
{
    if (threaded_)
        return;
    if (packer_) {
        ReadPacked();
        return;
    }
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
    if (!threaded_)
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
            Handle(std::uint64_t(end - offset));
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
                SendFailed(e, std::uint64_t(datagrams[next_].Len));
                Handle(std::uint64_t(datagrams[next_].Len));
                ++next_;
                continue;
            }
            if (sent <= 0)
                return false;  // a full queue: held until the socket reports room
            std::uint64_t bytes = 0;
            for (int i = next_; i < next_ + sent; ++i)
                bytes += std::uint64_t(datagrams[i].Len);
            SendSucceeded(sent, int(bytes));
            Handle(bytes);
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
    if (traffic_)
        traffic_->SendingAgain();
    const int dropped = std::exchange(dropped_, 0);
    if (threaded_) {
        Tell({Told::Kind::SendingAgain, {}, 0, {}, dropped, run_});
        return;
    }
    if (onSendingAgain_)
        onSendingAgain_(dropped);
}

void Forwarder::SendFailed(const EUSUError& error, std::uint64_t bytes)
{
    ++dropped_;
    if (traffic_) {
        if (!failing_)
            traffic_->Failing();
        // What is dropped is reported as what is sent, so that the views show it while it goes on.
        if (traffic_->Dropped(1, bytes) && onTraffic_)
            onTraffic_();
    }
    if (failing_)
        return;
    failing_ = true;
    if (threaded_) {
        // Its parts, copied: the thrown one ends with this thread's catch.
        Tell({Told::Kind::Failed, error.what(), error.Code(), error.ApiName(), 0, run_});
        return;
    }
    pendingError_ = std::make_exception_ptr(error);
    if (showScheduled_ || showing_)
        return;
    showScheduled_ = true;
    // The box has a loop of its own: shown from the window's loop, never inside the hand-over.
    QMetaObject::invokeMethod(this, [this] { ShowPendingError(); }, Qt::QueuedConnection);
}

void Forwarder::Tell(Told told)
{
    {
        // Handed over under a lock of ours: the loop's queue is not one the race checker sees.
        std::lock_guard lock(toldMutex_);
        told_.push_back(std::move(told));
    }
    QMetaObject::invokeMethod(this, [this] { TellFromLoop(); }, Qt::QueuedConnection);
}

void Forwarder::TellFromLoop()
{
    std::deque<Told> all;
    {
        std::lock_guard lock(toldMutex_);
        all.swap(told_);
    }
    const QPointer<Forwarder> alive(this);
    for (Told& told : all) {
        switch (told.kind) {
        case Told::Kind::Failed:
            pendingError_ = std::make_exception_ptr(EUSUError(told.message, told.code, told.api));
            if (!showScheduled_ && !showing_)
                ShowPendingError();
            break;
        case Told::Kind::SendingAgain:
            // Not when the bridge was switched on anew meanwhile.
            if (told.run == run_ && onSendingAgain_)
                onSendingAgain_(told.dropped);
            break;
        case Told::Kind::Escaped: Application().Guard([&] { throw Exception(told.message); }); break;
        }
        if (!alive)
            return;
    }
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
    // The thread waits for room itself.
    if (threaded_ || !Holding())
        return;
    Application().Guard([this] {
        if (packer_) {
            if (SendPacked() && port_.Connected() && port_.InputQueueCount() > 0)
                ReadPacked();
            return;
        }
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
