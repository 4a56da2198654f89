#include "app/bridge/ReturnPath.h"

#include <algorithm>
#include <cstring>

#include "app/bridge/BridgeError.h"
#include "app/bridge/Traffic.h"
#include "framework/Application.h"
#include "serial/CPort.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

namespace {

// An address as the socket gives it (network order: the first part first) with its first
// part in the top byte.
std::uint32_t FirstPartOnTop(std::uint32_t networkOrder)
{
    unsigned char b[4];
    std::memcpy(b, &networkOrder, sizeof b);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

ReturnPath::ReturnPath(TComPort& port, TUdpSockUtil& udp, std::function<void(const BridgeError&)> tell,
                       std::function<void(const std::exception_ptr&)> tellError)
    : port_(port),
      udp_(udp),
      tell_(std::move(tell)),
      tellError_(std::move(tellError)),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(DatagramLimit))
{
    udp_.SetOnReceive([this](TObject*) { Receive(); });
    port_.SetOnOutputRoom([this](TObject*) { Resume(); });
}

ReturnPath::~ReturnPath() = default;

void ReturnPath::Started(const std::vector<TReturnSource>& sources)
{
    sources_ = sources;
    failing_ = false;
}

void ReturnPath::Stopped()
{
    sources_.clear();
    if (PartWritten())
        ++dropped_;
    restAt_ = restEnd_ = 0;
}

void ReturnPath::PortClosed()
{
    if (!PartWritten())
        return;
    ++dropped_;
    restAt_ = restEnd_ = 0;
    // Reading stopped for the rest: it goes on, and drops what comes until the port is back.
    ResumeLater();
}

void ReturnPath::Receive()
{
    // While one is part written nothing is read, so OnReceive comes no more until reading goes on.
    if (!On() || PartWritten())
        return;
    ReadAndWrite();
}

void ReturnPath::ReadAndWrite()
{
    for (int i = 0; i < DatagramsPerTurn && On() && !PartWritten(); ++i) {
        TUdpReceived got;
        try {
            if (!udp_.ReceiveBuf(buffer_.get(), DatagramLimit, got))
                return;  // none waits: OnReceive comes with the next
        } catch (const EUSUError&) {
            Failed(std::current_exception(), false);
            return;
        }
        const std::uint32_t from = FirstPartOnTop(got.FromAddress);
        if (!ReturnAllowed(sources_, from)) {
            Refuse(from, got.FromPort);
            continue;
        }
        if (got.Truncated || !port_.Connected()) {
            ++dropped_;
            continue;
        }
        restAt_ = 0;
        restEnd_ = got.Len;
        Write();
    }
}

bool ReturnPath::Write()
{
    while (PartWritten()) {
        int took = 0;
        try {
            took = port_.WriteBytes(buffer_.get() + restAt_, restEnd_ - restAt_);
        } catch (const EComPort&) {
            ++dropped_;
            restAt_ = restEnd_ = 0;
            Failed(std::current_exception(), true);
            return true;
        }
        if (took <= 0) {
            port_.WaitForOutputRoom();
            return false;
        }
        restAt_ += took;
        if (traffic_)
            traffic_->Returned(std::uint64_t(took));
    }
    restAt_ = restEnd_ = 0;
    ++written_;
    failing_ = false;
    return true;
}

void ReturnPath::Resume()
{
    if (!PartWritten() || !Write())
        return;
    ReadAndWrite();
}

void ReturnPath::ResumeLater()
{
    QMetaObject::invokeMethod(
        this, [this] { Application().Guard([this] { Receive(); }); }, Qt::QueuedConnection);
}

void ReturnPath::Refuse(std::uint32_t address, std::uint16_t port)
{
    ++refused_;
    if (traffic_)
        traffic_->Refused();
    const Clock::time_point now = now_();
    auto last = std::find_if(lines_.begin(), lines_.end(), [&](const LastLine& l) { return l.address == address; });
    if (last == lines_.end()) {
        if (lines_.size() < RefusedAddressesKept) {
            last = lines_.insert(lines_.end(), {address, now});
        } else {
            // The address longest without a line makes room, once its minute is over.
            last = std::min_element(lines_.begin(), lines_.end(),
                                    [](const LastLine& a, const LastLine& b) { return a.at < b.at; });
            if (now - last->at < RefusedLineEvery)
                return;
            *last = {address, now};
        }
    } else if (now - last->at < RefusedLineEvery) {
        return;
    } else {
        last->at = now;
    }
    BridgeError line;
    line.kind = BridgeError::Kind::ReturnRefused;
    line.text = "Refused a datagram for the device from " + TReturnSource{address, 32}.Text() + ":" +
                std::to_string(port) + ": not an allowed source (" + std::to_string(refused_) +
                " refused in all; told once a minute per address)";
    // Told from the loop: a view's box runs a loop of its own, which must not read meanwhile.
    QMetaObject::invokeMethod(
        this, [this, line] { if (tell_) tell_(line); }, Qt::QueuedConnection);
}

void ReturnPath::Failed(const std::exception_ptr& error, bool writing)
{
    // A device that has gone is the port's to tell.
    if (failing_ || (writing && !port_.WatchingEvents()))
        return;
    failing_ = true;
    QMetaObject::invokeMethod(
        this, [this, error] { if (tellError_) tellError_(error); }, Qt::QueuedConnection);
}
