#include "serial/device/CommReadyNotifier.h"

#include <QSocketNotifier>

CommReadyNotifier::CommReadyNotifier(int fd, std::function<void()> ready, Kind kind)
    : notifier_(std::make_unique<QSocketNotifier>(fd, kind == Kind::Writable ? QSocketNotifier::Write
                                                                             : QSocketNotifier::Read))
{
    // Qt keeps the slot alive while it runs, so `ready` may destroy this object.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [ready = std::move(ready)] { ready(); });
}

CommReadyNotifier::~CommReadyNotifier()
{
    // Off before the descriptor can close; Qt allows deleting a notifier inside its own signal.
    notifier_->setEnabled(false);
}

void CommReadyNotifier::SetEnabled(bool enabled) { notifier_->setEnabled(enabled); }
