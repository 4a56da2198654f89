#pragma once
// A recording comm device for tests: logs every call with its arguments, refuses chosen
// calls, and lets the test inject received bytes, fired events, line errors and modem lines.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial/device/CommDevice.h"

class FakeCommDevices : public CommDeviceFactory {
public:
    FakeCommDevices();
    ~FakeCommDevices() override;

    std::unique_ptr<CommDevice> Open(const std::string& name, int& error) override;

    // Calls in order, e.g. "Open COM1", "SetupComm 1024 1024", "SetCommState", "PurgeComm 3".
    // WaitCommEvent is not logged (it runs beside the main thread); see Waits().
    std::vector<std::string> Log() const;
    // Log entries starting with `prefix`.
    std::vector<std::string> Calls(const std::string& prefix) const;
    void ClearLog();
    // Every control block and time-out set, in order.
    std::vector<DCB> ControlBlocks() const;
    std::vector<COMMTIMEOUTS> Timeouts() const;

    // Whether devices opened from now on have a wait handle (an eventfd; the default), so that
    // the port's main loop waits on them, or only WaitCommEvent, so that a thread does.
    void OfferWaitHandle(bool offer);

    // Refuses the n-th call (1-based, counted from now) of `operation` with `error`.
    void Fail(const std::string& operation, int nth, int error);

    // Appends bytes to the input queue and fires EV_RXCHAR, with `alsoFire` in the same set.
    void InjectBytes(const std::string& bytes, std::uint32_t alsoFire = 0);
    // Fires events (device mask bits); only those in the armed mask wake a wait.
    void InjectEvents(std::uint32_t mask);
    // The device hangs up: the next wait or look reports Lost (once), the bytes waiting are
    // gone, reads and queue queries fail with EIO until the next Open.
    void InjectHangUp();
    // Line-error flags that the next ClearCommError returns and clears.
    void InjectErrors(std::uint32_t flags);
    // The modem status word (MS_CTS_ON ...).
    void SetModemStatus(std::uint32_t status);

    // Every byte written to the device so far, in order, over all opens.
    std::string Written() const;
    // The output queue takes `bytes` more and is full after them (its output handle no longer
    // writable) until given room again; unlimited by default.
    void SetOutputRoom(std::size_t bytes);
    static constexpr std::size_t UnlimitedRoom = std::size_t(-1);

    // Bytes still waiting in the input queue.
    std::size_t Waiting() const;
    // How many WaitCommEvent calls have started so far.
    int Waits() const;
    // How many TakeCommEvent calls (looks after the wait handle fired) were made so far.
    int Takes() const;
    // Blocks until at least `n` WaitCommEvent calls have started, or the time-out.
    bool AwaitWaits(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until at least `n` waits or looks have returned fired events, or the time-out.
    bool AwaitFired(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Whether a device is open.
    bool IsOpen() const;

private:
    friend class FakeCommDevice;
    struct State;
    std::shared_ptr<State> state_;
};
