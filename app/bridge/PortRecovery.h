#pragma once
// Brings the bridge back by itself after its device went away: the port is closed, the
// device's path watched (events only, no timer) and the port reopened with the same
// settings once the user's device is there again.
#include <QObject>
#include <exception>
#include <functional>
#include <memory>

class QSocketNotifier;
class TComBusyWait;
class TComPathWatch;
class TComPort;

class PortRecovery : public QObject {
public:
    // `tell` is given every error the user should see; it may run a loop of its own.
    using Tell = std::function<void(const std::exception_ptr& error)>;
    PortRecovery(TComPort& port, Tell tell, QObject* parent = nullptr);
    ~PortRecovery() override;  // never touches the port, which may be gone already

    // The port is about to open, and has been opened: its device is the one a return is told from.
    void PortOpening();
    void PortOpened();
    // The port's device is lost, or it could not be opened (`openError`): closes the port and
    // waits for a device at its path, and for a port another program holds until it lets go.
    void DeviceLost(const std::exception_ptr& openError = nullptr);
    // Another port was chosen: while waiting it is opened at once, and the wait moves to
    // its path when it cannot be.
    void PortChosen();
    // The bridge is switched off or the window closes: waiting ends.
    void Stop();
    // Whether it waits for the device now.
    bool Waiting() const { return waiting_; }

private:
    void Watch();          // watches the port's path as it is now
    void EndWaiting();
    void PathChanged();    // the watch has changes
    // Opens the port and ends the wait; false (with what stopped it) when it stays closed. A
    // port held by another program is then also waited for until its holder lets go.
    bool Reopen(std::exception_ptr& error);
    // Waits for the holder of the port to let go, beside the watch on its path.
    void AwaitHolder(int code);
    void HolderLeft();
    // Shows an open error with the watch off, since the box runs a loop of its own.
    void ShowOpenError(const std::exception_ptr& error);
    // The device went again between the look and the open (a replug faster than the look):
    // its next return brings the next try, and nothing is the user's to know.
    static bool DeviceGone(const std::exception_ptr& error);
    // A node devtmpfs has just made is root's alone until udev gives it its group: a refusal
    // for permissions then is the moment before, not the user's problem, and not shown.
    static bool RefusedForPermissions(const std::exception_ptr& error);

    TComPort& port_;
    Tell tell_;
    // One inotify instance for every wait, made at the first.
    std::unique_ptr<TComPathWatch> watch_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The wait for a port another program holds, made at the first.
    std::unique_ptr<TComBusyWait> busy_;
    std::unique_ptr<QSocketNotifier> busyNotifier_;
    bool waiting_ = false;
    bool errorShown_ = false;   // the open error of this return of the device is shown
    bool retriedSame_ = false;  // the last open was a quiet try of the device just lost
};
