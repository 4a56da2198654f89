#include "app/bridge/SendFailures.h"

#include <QPointer>

#include <utility>

#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "udp/UdpSockUtil.h"

void SendFailures::NewRun()
{
    failing_ = false;
    dropped_ = 0;
    ++run_;
}

void SendFailures::Failed(const EUSUError& error)
{
    ++dropped_;
    if (failing_)
        return;
    failing_ = true;
    if (threadRuns_()) {
        // Its parts, copied: the thrown one ends with the thread's catch.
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

void SendFailures::SendingAgain()
{
    failing_ = false;
    const int dropped = std::exchange(dropped_, 0);
    if (threadRuns_()) {
        Tell({Told::Kind::SendingAgain, {}, 0, {}, dropped, run_});
        return;
    }
    if (onSendingAgain_)
        onSendingAgain_(dropped);
}

void SendFailures::Escaped(const std::string& message) { Tell({Told::Kind::Escaped, message, 0, {}, 0, run_}); }

void SendFailures::Tell(Told told)
{
    {
        // Handed over under a lock of ours: the loop's queue is not one the race checker sees.
        std::lock_guard lock(toldMutex_);
        told_.push_back(std::move(told));
    }
    QMetaObject::invokeMethod(this, [this] { TellFromLoop(); }, Qt::QueuedConnection);
}

void SendFailures::TellFromLoop()
{
    std::deque<Told> all;
    {
        std::lock_guard lock(toldMutex_);
        all.swap(told_);
    }
    const QPointer<SendFailures> alive(this);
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

void SendFailures::ShowPendingError()
{
    showScheduled_ = false;
    if (!pendingError_)
        return;
    const QPointer<SendFailures> alive(this);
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
