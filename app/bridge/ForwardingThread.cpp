#include "app/bridge/ForwardingThread.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "app/bridge/BroadcastChoice.h"
#include "app/bridge/DatagramBatch.h"
#include "app/bridge/SendFailures.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/ComReader.h"
#include "udp/UdpSockUtil.h"

namespace {
// After a send that a queue on the way out dropped, the thread tries again after a pause,
// doubled up to the longest while the drops go on, as the loop's FD_WRITE comes after one.
constexpr int kShortestPauseMs = 1;
constexpr int kLongestPauseMs = 16;

constexpr int kDatagramLimit = DatagramBatch::DatagramLimit;

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

ForwardingThread::ForwardingThread(TComPort& port, TUdpSockUtil& udp, DatagramBatch& batch, BroadcastChoice& choice,
                                   SendFailures& failures)
    : port_(port), udp_(udp), batch_(batch), choice_(choice), failures_(failures)
{
}

void ForwardingThread::Start()
{
    TComReader* reader = port_.TakeReader([this] { End(true); });
    if (!reader)
        return;
    // Applied here, on the loop: the thread leaves the UDP component's settings alone. The
    // socket is tied here too, and its reports are the thread's sends' from now on.
    choice_.Apply();
    udp_.SetSendingThread(true);
    reader_ = reader;
    running_ = true;
    waiting_ = batch_.Pending();
    try {
        thread_ = std::thread([this, reader] {
            try {
                Body(*reader);
            } catch (const EAbort&) {
                // Silent, as at the top-level handler.
            } catch (const std::exception& e) {
                // Nothing it calls throws but for want of memory: told as the loop tells what
                // escapes a handler, and forwarding ends until the port opens again.
                failures_.Escaped(e.what());
            } catch (...) {
                failures_.Escaped("Unknown exception");
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the chunk event forwards, as for a device that cannot sleep in a read.
        running_ = false;
        reader_ = nullptr;
        udp_.SetSendingThread(false);
        port_.ReturnReader();
    }
}

void ForwardingThread::End(bool giveSocketBack)
{
    if (!running_)
        return;
    halting_ = true;
    reader_->Wake();
    roomWake_.Set();
    thread_.join();
    roomWake_.Reset();
    halting_ = false;
    running_ = false;
    reader_ = nullptr;
    if (giveSocketBack)
        udp_.SetSendingThread(false);
    port_.ReturnReader();
}

void ForwardingThread::Body(TComReader& reader)
{
    const udp::TOwnRoomWait ownRoomWait;
    // Bytes an earlier run read on into and did not send yet: a burst to be read on, not a
    // sleep that could keep them.
    bool readingOn = batch_.Size() > 0;
    int pauseMs = kShortestPauseMs;
    // The watchdog's view: a stamp at each step, none while asleep. The vDSO answers the clock.
    struct Waiting {
        std::atomic<std::int64_t>& since;
        ~Waiting() { since.store(0, std::memory_order_relaxed); }
    } const idleAtEnd{busySince_};
    busySince_.store(SteadyNow(), std::memory_order_relaxed);
    for (;;) {
        if (batch_.Pending()) {
            if (!batch_.Send()) {
                waiting_ = true;
                if (!AwaitRoom(pauseMs))
                    return;
                continue;
            }
            pauseMs = kShortestPauseMs;
            waiting_ = false;
        }
        // Asleep in the read while nothing comes; while a burst lasts, what it brings is read
        // on without sleeping until a read brings less than a datagram's worth.
        int got = 0, error = 0;
        if (!readingOn)
            busySince_.store(0, std::memory_order_relaxed);
        const TComReader::Result result = reader.Read(batch_.Free(), batch_.Room(), !readingOn, got, error);
        busySince_.store(SteadyNow(), std::memory_order_relaxed);
        if (result == TComReader::Result::Woken)
            return;
        batch_.Filled(got);
        if (result != TComReader::Result::Bytes) {
            // The bytes read before the device went still go out; the port tells of the loss.
            batch_.CutAll();
            if (!batch_.Send())
                waiting_ = true;
            return;
        }
        readingOn = got >= kDatagramLimit;
        if (!readingOn || batch_.Size() >= DatagramBatch::Capacity) {
            batch_.CutAll();
        } else if (batch_.FullDatagrams() >= batch_.SendEvery()) {
            // The full datagrams leave while the burst goes on; the started one is read on.
            batch_.CutFull();
        } else {
            continue;
        }
        if (batch_.Send())
            continue;
        waiting_ = true;
        if (!AwaitRoom(pauseMs))
            return;
    }
}

bool ForwardingThread::AwaitRoom(int& pauseMs)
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

std::chrono::nanoseconds ForwardingThread::Stalled() const
{
    const std::int64_t since = busySince_.load(std::memory_order_relaxed);
    if (since == 0)
        return {};
    return std::max(std::chrono::steady_clock::duration(SteadyNow() - since), std::chrono::steady_clock::duration::zero());
}
