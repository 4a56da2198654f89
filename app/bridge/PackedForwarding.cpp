#include "app/bridge/PackedForwarding.h"

#include <QTimer>

#include <algorithm>
#include <cstdint>

#include "app/bridge/BroadcastChoice.h"
#include "app/bridge/DatagramBatch.h"
#include "app/bridge/SendOutcome.h"
#include "framework/Application.h"
#include "serial/CPort.h"
#include "udp/UdpSockUtil.h"

PackedForwarding::PackedForwarding(TComPort& port, TUdpSockUtil& udp, DatagramBatch& batch, BroadcastChoice& choice,
                                   SendOutcome& outcome)
    : port_(port), udp_(udp), batch_(batch), choice_(choice), outcome_(outcome)
{
}

PackedForwarding::~PackedForwarding()
{
    if (packer_)
        port_.LendReadBuffer(nullptr, 0);
}

void PackedForwarding::Set(const TPacking& packing)
{
    if (packing.mode == TPacking::Mode::Reads) {
        if (packer_)
            port_.LendReadBuffer(nullptr, 0);
        packer_.reset();
        return;
    }
    packer_ = std::make_unique<TPacker>(packing, DatagramBatch::DatagramLimit);
    // Packed, the batch buffer only ever takes what a read brings, on the loop: the port's
    // look may read into it, so each chunk is copied from the driver once.
    port_.LendReadBuffer(batch_.Data(), DatagramBatch::Capacity);
    if (!gapTimer_) {
        gapTimer_ = std::make_unique<QTimer>();
        gapTimer_->setSingleShot(true);
        QObject::connect(gapTimer_.get(), &QTimer::timeout, gapTimer_.get(), [this] { Flush(); });
    }
    gapTimer_->setInterval(packing.gapMs);
}

void PackedForwarding::Flush()
{
    if (!packer_)
        return;
    gapTimer_->stop();
    packer_->Flush([this](const unsigned char* b, std::size_t n) { unsent_.emplace_back(reinterpret_cast<const char*>(b), n); });
    Application().Guard([this] { Send(); });
}

void PackedForwarding::RoomCame()
{
    if (Send() && port_.Connected() && port_.InputQueueCount() > 0)
        Read();
}

void PackedForwarding::Clear()
{
    unsent_.clear();
    if (packer_)
        packer_->Clear();
    if (gapTimer_)
        gapTimer_->stop();
}

bool PackedForwarding::Read()
{
    if (!Send())
        return false;
    const auto keep = [this](const unsigned char* b, std::size_t n) {
        unsent_.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    unsigned char* const buffer = batch_.Data();
    const std::uint64_t bad = packer_->BadChecksums();
    for (;;) {
        const int got = port_.ReadBytes(buffer, DatagramBatch::Capacity);
        if (got <= 0)
            break;
        packer_->Take(buffer, std::size_t(got), keep);
        if (got < DatagramBatch::Capacity)
            break;
    }
    if (packer_->BadChecksums() != bad)
        outcome_.BadChecksums(packer_->BadChecksums() - bad);
    // A gap is counted from the last byte: the timer runs only while the packer keeps bytes.
    if (packer_->Packing().mode == TPacking::Mode::Gap && packer_->Held() > 0)
        gapTimer_->start();
    else
        gapTimer_->stop();
    return Send();
}

bool PackedForwarding::Send()
{
    if (unsent_.empty())
        return true;
    choice_.Apply();
    while (!unsent_.empty()) {
        TUdpDatagram datagrams[DatagramBatch::BatchDatagrams];
        const int n = int(std::min<std::size_t>(unsent_.size(), DatagramBatch::BatchDatagrams));
        for (int i = 0; i < n; ++i)
            datagrams[i] = {reinterpret_cast<const unsigned char*>(unsent_[std::size_t(i)].data()),
                            int(unsent_[std::size_t(i)].size())};
        int sent = 0;
        try {
            sent = udp_.SendBufs(datagrams, n, 0);
        } catch (const EUSUError& e) {
            outcome_.Failed(e, unsent_.front().size());
            outcome_.CountHandled(unsent_.front().size());
            unsent_.pop_front();
            continue;
        }
        if (sent <= 0)
            return false;  // a full queue: waits until the socket reports room
        std::uint64_t bytes = 0;
        for (int i = 0; i < sent; ++i)
            bytes += unsent_[std::size_t(i)].size();
        outcome_.Sent(sent, int(bytes));
        outcome_.CountHandled(bytes);
        unsent_.erase(unsent_.begin(), unsent_.begin() + sent);
    }
    return true;
}
