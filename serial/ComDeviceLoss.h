#pragma once
// Carries the loss of a port's device, noticed on any thread (a hang-up seen by a wait, a read
// failing with EIO), to the owner thread's loop, and raises it there once per open port, never
// inside a handler: one noticed while handlers run waits until they have returned. The
// notice travels as a queued call, so the loop watches no descriptor for it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

class TComDeviceLoss {
public:
    // `raise` runs from the loop of the thread that makes this; it may close the port.
    explicit TComDeviceLoss(std::function<void()> raise);
    // Calls still queued are dropped.
    ~TComDeviceLoss();
    TComDeviceLoss(const TComDeviceLoss&) = delete;
    TComDeviceLoss& operator=(const TComDeviceLoss&) = delete;

    // The port has opened: nothing noticed yet.
    void Arm();
    // The port has closed: a loss not raised yet is dropped.
    void Disarm();
    // From any thread: the device has gone. Only the first notice of an open port counts.
    void Notice();
    // Whether the open port's device has gone (noticed or raised).
    bool Noticed() const;

    // Brackets a handling step, on any thread: a loss waits until no step runs.
    class HandlerScope {
    public:
        explicit HandlerScope(TComDeviceLoss* loss);  // null: nothing to bracket
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;

    private:
        TComDeviceLoss* loss_;
    };

private:
    enum State { kIdle, kArmed, kNoticed, kRaised };
    void OnSignal();
    // Queues OnSignal on the owner thread's loop.
    void Signal();

    std::function<void()> raise_;
    std::atomic<State> state_{kIdle};
    std::unique_ptr<QObject> context_;  // lives on the owner thread; receives the queued calls
    std::mutex mutex_;            // guards the two below
    int depth_ = 0;               // handling steps running (the owner's, or smNone's thread's)
    bool afterHandlers_ = false;  // a raise waits for depth_ to reach 0
};
