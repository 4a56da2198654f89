#include "serial/ComDeviceLoss.h"

TComDeviceLoss::TComDeviceLoss(std::function<void()> raise)
    : raise_(std::move(raise)), notifier_(signal_.Fd(), [this] { OnSignal(); })
{
}

void TComDeviceLoss::Arm()
{
    {
        std::lock_guard lock(mutex_);
        afterHandlers_ = false;
    }
    signal_.Reset();
    state_ = kArmed;
}

void TComDeviceLoss::Disarm()
{
    state_ = kIdle;
    {
        std::lock_guard lock(mutex_);
        afterHandlers_ = false;
    }
    signal_.Reset();
}

void TComDeviceLoss::Notice()
{
    State armed = kArmed;
    if (state_.compare_exchange_strong(armed, kNoticed))
        signal_.Set();
}

bool TComDeviceLoss::Noticed() const
{
    const State s = state_;
    return s == kNoticed || s == kRaised;
}

void TComDeviceLoss::OnSignal()
{
    signal_.Reset();  // level-triggered: taken first, so a nested loop cannot spin on it
    if (state_ != kNoticed)
        return;
    {
        std::lock_guard lock(mutex_);
        if (depth_ > 0) {
            afterHandlers_ = true;
            return;
        }
    }
    state_ = kRaised;
    raise_();  // last: the handler may close the port, or destroy it
}

TComDeviceLoss::HandlerScope::HandlerScope(TComDeviceLoss* loss) : loss_(loss)
{
    if (!loss_)
        return;
    std::lock_guard lock(loss_->mutex_);
    ++loss_->depth_;
}

TComDeviceLoss::HandlerScope::~HandlerScope()
{
    if (!loss_)
        return;
    {
        std::lock_guard lock(loss_->mutex_);
        if (--loss_->depth_ > 0 || !loss_->afterHandlers_)
            return;
        loss_->afterHandlers_ = false;
    }
    // Back to the loop first: raised from there, not from inside the hand-over that noticed it.
    loss_->signal_.Set();
}
