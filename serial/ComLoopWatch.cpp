// The main loop's wait on the device: one look per wake-up, then the fired set's steps.
#include "serial/ComLoopWatch.h"

#include "serial/ComEvents.h"

TComLoopWatch::TComLoopWatch(CommDevice& device, TComEvents events, std::function<void(std::uint32_t)> handle,
                             std::function<void()> lost)
    : device_(device), handle_(std::move(handle)), lost_(std::move(lost))
{
    device_.SetCommMask(EventsToMask(events));
    notifier_ = std::make_unique<CommReadyNotifier>(device_.WaitHandle(), [this] { OnReady(); });
    if (device_.InputHandle() >= 0) {
        input_ = std::make_unique<CommReadyNotifier>(device_.InputHandle(), [this] { OnInput(); });
        WatchInput(true);
    }
}

TComLoopWatch::~TComLoopWatch()
{
    if (destroyed_)
        *destroyed_ = true;
    if (!ended_)
        End();
}

void TComLoopWatch::Stop()
{
    if (!ended_)
        End();
}

void TComLoopWatch::Pause(bool paused)
{
    if (ended_ || paused_ == paused)
        return;
    paused_ = paused;
    if (paused) {
        if (input_)
            input_->SetEnabled(false);
        inputWatched_ = false;
        notifier_->SetEnabled(false);
    } else if (input_) {
        WatchInput(true);
    } else {
        notifier_->SetEnabled(true);
    }
}

void TComLoopWatch::WatchInput(bool on)
{
    if (!input_ || inputWatched_ == on || paused_)
        return;
    inputWatched_ = on;
    // The input handle also turns readable for a hang-up, and mask changes wake only a
    // waiting thread: while it is watched, the wait handle has nothing to tell.
    input_->SetEnabled(on);
    notifier_->SetEnabled(!on);
    device_.WatchArrivals(!on);
}

void TComLoopWatch::End()
{
    ended_ = true;
    if (input_) {
        input_->SetEnabled(false);
        inputWatched_ = false;
    }
    notifier_->SetEnabled(false);
    device_.SetCommMask(0);
    device_.PurgeComm(PURGE_TXCLEAR | PURGE_RXCLEAR);
}

bool TComLoopWatch::Looked(CommWaitResult result)
{
    if (result == CommWaitResult::Event)
        return true;
    End();
    if (result == CommWaitResult::Lost && lost_)
        lost_();
    return false;
}

void TComLoopWatch::OnInput()
{
    std::uint32_t mask = 0;
    bool full = false;
    if (!Looked(device_.TakeInput(mask, full)))
        return;
    // Input left in the driver keeps the input handle readable: wait for arrivals instead.
    if (full)
        WatchInput(false);
    Dispatch(mask);
}

void TComLoopWatch::OnReady()
{
    std::uint32_t mask = 0;
    if (!Looked(device_.TakeCommEvent(mask)))
        return;
    // An arrival while the device's queue was full: once its handler has read, there may be room.
    if (Dispatch(mask) && !ended_ && mask != 0 && !dispatching_)
        WatchInput(true);
}

bool TComLoopWatch::Dispatch(std::uint32_t mask)
{
    if (dispatching_) {
        // A handler runs a nested loop (a modal box): one hand-over at a time, as when a
        // thread waits for the synchronised call. The set follows once the handler returns.
        deferred_ |= mask;
        return true;
    }
    bool destroyed = false;
    destroyed_ = &destroyed;
    dispatching_ = true;
    try {
        while (mask != 0) {
            const TComEvents fired = MaskToEvents(mask);
            for (TComEvent event : kDispatchOrder) {
                if (fired.Contains(event))
                    handle_(EventsToMask(TComEvents{event}));
                if (destroyed)
                    return false;  // closed by a handler: the rest of the set went with the port's events
            }
            mask = deferred_;
            deferred_ = 0;
        }
    } catch (...) {
        if (destroyed)
            return false;
        destroyed_ = nullptr;
        dispatching_ = false;
        // As on the event thread: silently, no further events until the port is reopened.
        fatal_ = std::current_exception();
        End();
        return false;
    }
    destroyed_ = nullptr;
    dispatching_ = false;
    return true;
}
