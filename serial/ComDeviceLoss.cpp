#include "serial/ComDeviceLoss.h"

#include <QMetaObject>
#include <QObject>

TComDeviceLoss::TComDeviceLoss(std::function<void()> raise)
    : raise_(std::move(raise)), context_(std::make_unique<QObject>())
{
}

TComDeviceLoss::~TComDeviceLoss() = default;

void TComDeviceLoss::Signal()
{
    QMetaObject::invokeMethod(context_.get(), [this] { OnSignal(); }, Qt::QueuedConnection);
}

void TComDeviceLoss::Arm()
{
    {
        std::lock_guard lock(mutex_);
        afterHandlers_ = false;
    }
    state_ = kArmed;
}

void TComDeviceLoss::Disarm()
{
    state_ = kIdle;
    std::lock_guard lock(mutex_);
    afterHandlers_ = false;
}

void TComDeviceLoss::Notice()
{
    State armed = kArmed;
    if (state_.compare_exchange_strong(armed, kNoticed))
        Signal();
}

bool TComDeviceLoss::Noticed() const
{
    const State s = state_;
    return s == kNoticed || s == kRaised;
}

void TComDeviceLoss::OnSignal()
{
    // A call queued for an earlier loss, or one raised already, finds nothing to do.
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
    loss_->Signal();
}
