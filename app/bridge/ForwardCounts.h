#pragma once
// ForwardCounts: what goes out and what is dropped there, counted into the bridge's TTraffic,
// and the bytes read from the port whose datagrams were sent or dropped. Called on whichever
// thread forwards; no lock and no system call.
#include <atomic>
#include <cstdint>
#include <functional>

#include "app/bridge/Traffic.h"

class ForwardCounts {
public:
    // `firstAfterQuiet` is told when traffic starts again after the counts were last reported
    // quiet, or after a quiet spell (TTraffic::Sent). Null: nothing is counted.
    void SetTraffic(TTraffic* traffic, std::function<void()> firstAfterQuiet)
    {
        traffic_ = traffic;
        onTraffic_ = std::move(firstAfterQuiet);
    }

    // `datagrams` carrying `bytes` went out.
    void Sent(int datagrams, int bytes)
    {
        if (traffic_ && traffic_->Sent(std::uint64_t(bytes), std::uint64_t(datagrams)) && onTraffic_)
            onTraffic_();
    }
    // A datagram of `bytes` was dropped; `firstOfRun`: a run of failures begins with it.
    void Dropped(std::uint64_t bytes, bool firstOfRun);
    // Sentences with a wrong or missing checksum went out.
    void BadChecksums(std::uint64_t sentences)
    {
        if (traffic_)
            traffic_->BadChecksums(sentences);
    }
    // A send succeeded after a run of failures.
    void SendingAgain()
    {
        if (traffic_)
            traffic_->SendingAgain();
    }

    // `bytes` read from the port went out or were dropped.
    void CountHandled(std::uint64_t bytes)
    {
        handled_ += bytes;
        if (onHandled_)
            onHandled_();
    }
    // All of them, from any thread.
    std::uint64_t Handled() const { return handled_.load(std::memory_order_relaxed); }
    // Told at each CountHandled, on the thread that forwards: set while none forwards.
    void SetOnHandled(std::function<void()> handler) { onHandled_ = std::move(handler); }

private:
    TTraffic* traffic_ = nullptr;
    std::function<void()> onTraffic_;
    std::atomic<std::uint64_t> handled_{0};
    std::function<void()> onHandled_;
};
