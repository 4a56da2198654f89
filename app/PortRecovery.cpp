#include "app/PortRecovery.h"

#include <QSocketNotifier>
#include <cerrno>

#include "framework/Application.h"
#include "serial/CPort.h"
#include "serial/EComPort.h"
#include "serial/device/DevicePathWatcher.h"

PortRecovery::PortRecovery(TComPort& port, QObject* parent) : QObject(parent), port_(port) {}

PortRecovery::~PortRecovery() = default;

void PortRecovery::DeviceLost()
{
    Application().Guard([this] { port_.ClosePort(); }, &port_);
    if (port_.Connected())
        return;
    errorShown_ = false;
    Watch();
    // The node may still be there (its removal can follow the hang-up) or already back.
    // One quiet try covers a device that is back before the watch was set; never two in a
    // row without a change at the path, so a device that hangs up at once cannot spin.
    if (waiting_ && watcher_->DevicePresent() && !reopenedBlind_) {
        reopenedBlind_ = true;
        std::exception_ptr quiet;
        Reopen(quiet);
    }
}

void PortRecovery::Stop()
{
    EndWaiting();
    reopenedBlind_ = false;
}

void PortRecovery::EndWaiting()
{
    waiting_ = false;
    if (!watcher_)
        return;
    notifier_->setEnabled(false);
    watcher_->Clear();
}

void PortRecovery::Watch()
{
    EndWaiting();
    try {
        if (!watcher_) {
            watcher_ = std::make_unique<DevicePathWatcher>();
            notifier_ = std::make_unique<QSocketNotifier>(watcher_->Fd(), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { PathChanged(); });
        }
        watcher_->Watch(PortDevicePath(port_.Port()));
    } catch (...) {
        // Without a watch nothing brings the port back: say so rather than seem to wait.
        Application().HandleException(&port_);
        return;
    }
    waiting_ = true;
    notifier_->setEnabled(true);
}

void PortRecovery::PathChanged()
{
    // Off while the error box may run a loop of its own.
    notifier_->setEnabled(false);
    if (!waiting_) {
        watcher_->Clear();
        return;
    }
    bool concerned = watcher_->TakeChanges();
    if (watcher_->Path() != PortDevicePath(port_.Port())) {
        Watch();  // another port was chosen meanwhile: its path is the one to wait for
        if (!waiting_)
            return;
        concerned = true;
    }
    if (!watcher_->DevicePresent()) {
        errorShown_ = false;  // gone again: its next return may show its error again
    } else if (concerned) {
        std::exception_ptr error;
        if (Reopen(error)) {
            reopenedBlind_ = false;
            return;
        }
        if (error && !errorShown_ && !(RefusedForPermissions(error) && !watcher_->DeviceSettled())) {
            errorShown_ = true;
            Application().ShowException(error);
        }
    }
    if (waiting_)
        notifier_->setEnabled(true);
}

bool PortRecovery::Reopen(std::exception_ptr& error)
{
    try {
        port_.OpenPort();
    } catch (...) {
        error = std::current_exception();
    }
    if (!port_.Connected())
        return false;
    EndWaiting();
    return true;
}

bool PortRecovery::RefusedForPermissions(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EComPort& e) {
        return e.ErrorCode() == CError_OpenFailed && (e.WinErrorCode() == EACCES || e.WinErrorCode() == EPERM);
    } catch (...) {
    }
    return false;
}
