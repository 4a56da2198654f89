#include "app/bridge/PortRecovery.h"

#include <QPointer>
#include <QSocketNotifier>

#include "serial/CPort.h"
#include "serial/ComBusyWait.h"
#include "serial/ComPathWatch.h"
#include "serial/EComPort.h"

PortRecovery::PortRecovery(TComPort& port, Tell tell, QObject* parent)
    : QObject(parent), port_(port), tell_(std::move(tell)), watch_(std::make_unique<TComPathWatch>())
{
}

PortRecovery::~PortRecovery() = default;

void PortRecovery::PortOpening() { watch_->Opening(port_.Port()); }

void PortRecovery::PortOpened() { watch_->Opened(port_.Port()); }

void PortRecovery::DeviceLost(const std::exception_ptr& openError)
{
    try {
        port_.ClosePort();
    } catch (...) {
        tell_(std::current_exception());
    }
    if (port_.Connected())
        return;
    errorShown_ = false;
    Watch();
    if (!waiting_)
        return;
    if (openError) {
        try {
            std::rethrow_exception(openError);
        } catch (const EComPort& e) {
            if (e.Failure() == TComFailure::Busy)
                AwaitHolder(e.WinErrorCode());
        } catch (...) {
        }
    }
    // What happened at the path before the watch was set is seen only here: a device
    // already back (a link re-pointed before the hang-up came) is opened now. The device
    // just lost, still there (its removal can follow the hang-up), is tried quietly once,
    // but never twice in a row without a change, so one that hangs up at once cannot spin.
    std::exception_ptr quiet;
    switch (watch_->DeviceReturn()) {
    case TComPathWatch::Return::None: break;
    case TComPathWatch::Return::Same:
        if (!retriedSame_) {
            retriedSame_ = true;
            Reopen(quiet);
        }
        break;
    case TComPathWatch::Return::Another:
        if (Reopen(quiet))
            retriedSame_ = false;
        break;
    }
}

void PortRecovery::PortChosen()
{
    if (!waiting_ || watch_->Path() == ComPortDevicePath(port_.Port()))
        return;
    Watch();  // the wait moves to the new path, and stays there if the port cannot open
    if (!waiting_)
        return;
    errorShown_ = false;
    retriedSame_ = false;
    std::exception_ptr error;
    if (Reopen(error) || !error)
        return;
    // Chosen by the user: shown as when the bridge is on.
    errorShown_ = true;
    ShowOpenError(error);
}

void PortRecovery::Stop()
{
    EndWaiting();
    watch_->Clear();
    retriedSame_ = false;
}

void PortRecovery::EndWaiting()
{
    waiting_ = false;
    // The watch stays: an open port's path is watched quietly, for the links written anew.
    if (notifier_)
        notifier_->setEnabled(false);
    if (busyNotifier_)
        busyNotifier_->setEnabled(false);
    if (busy_)
        busy_->Stop();
}

void PortRecovery::AwaitHolder(int code)
{
    try {
        if (!busy_)
            busy_ = std::make_unique<TComBusyWait>();
        busy_->Wait(ComPortDevicePath(port_.Port()), code);
        // The same descriptor from the first wait on.
        if (!busyNotifier_) {
            busyNotifier_ = std::make_unique<QSocketNotifier>(busy_->Fd(), QSocketNotifier::Read);
            connect(busyNotifier_.get(), &QSocketNotifier::activated, this, [this] { HolderLeft(); });
        }
        busyNotifier_->setEnabled(true);
    } catch (...) {
        // The node gone meanwhile, or no way to wait on it: the watch on its path stays.
    }
}

void PortRecovery::HolderLeft()
{
    busyNotifier_->setEnabled(false);
    if (!busy_->TakeFreed()) {
        busyNotifier_->setEnabled(busy_->Waiting());
        return;
    }
    if (!waiting_)
        return;
    // Refused again (another program was quicker): Reopen waits for that holder in turn.
    std::exception_ptr quiet;
    if (Reopen(quiet))
        retriedSame_ = false;
}

void PortRecovery::Watch()
{
    EndWaiting();
    try {
        watch_->Watch(port_.Port());
        if (!notifier_) {
            notifier_ = std::make_unique<QSocketNotifier>(watch_->Fd(), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { PathChanged(); });
        }
    } catch (...) {
        // Without a watch nothing brings the port back: say so rather than seem to wait.
        tell_(std::current_exception());
        return;
    }
    waiting_ = true;
    notifier_->setEnabled(true);
}

void PortRecovery::PathChanged()
{
    // Off while the error box may run a loop of its own.
    notifier_->setEnabled(false);
    if (!waiting_)
        return;
    bool concerned = watch_->TakeChanges();
    if (watch_->Path() != ComPortDevicePath(port_.Port())) {
        Watch();  // another port was set meanwhile: its path is the one to wait for
        if (!waiting_)
            return;
        concerned = true;
    }
    if (!concerned) {
        // Entries beside the path (other sessions' terminals): nothing to look at.
        notifier_->setEnabled(true);
        return;
    }
    if (!watch_->DevicePresent()) {
        errorShown_ = false;  // gone again: its next return may show its error again
    } else if (watch_->DeviceReturn() != TComPathWatch::Return::None) {
        std::exception_ptr error;
        if (Reopen(error)) {
            retriedSame_ = false;
            return;
        }
        if (error && !errorShown_ && !DeviceGone(error) && !(RefusedForPermissions(error) && !watch_->DeviceSettled())) {
            errorShown_ = true;
            ShowOpenError(error);
            return;
        }
    }
    if (waiting_)
        notifier_->setEnabled(true);
}

void PortRecovery::ShowOpenError(const std::exception_ptr& error)
{
    notifier_->setEnabled(false);
    const QPointer<PortRecovery> alive(this);
    tell_(error);
    if (alive && waiting_)
        notifier_->setEnabled(true);
}

bool PortRecovery::Reopen(std::exception_ptr& error)
{
    try {
        port_.OpenPort();
    } catch (const EComPort& e) {
        error = std::current_exception();
        if (e.Failure() == TComFailure::Busy && waiting_)
            AwaitHolder(e.WinErrorCode());
    } catch (...) {
        error = std::current_exception();
    }
    if (!port_.Connected())
        return false;
    EndWaiting();
    return true;
}

bool PortRecovery::DeviceGone(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EComPort& e) {
        return e.DeviceGone();
    } catch (...) {
    }
    return false;
}

bool PortRecovery::RefusedForPermissions(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EComPort& e) {
        return e.Failure() == TComFailure::Refused;
    } catch (...) {
    }
    return false;
}
