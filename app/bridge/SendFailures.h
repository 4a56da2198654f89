#pragma once
// SendFailures: a datagram that cannot be sent is dropped, and the first failure of a run is
// shown once, from the loop, never inside the hand-over; the run's end is told with the count
// dropped in it. From the forwarding thread both reach the loop as queued calls carrying plain
// values (Told), and so does what escapes the thread; the loop makes the exception it shows.
#include <QObject>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

class EUSUError;

class SendFailures : public QObject {
public:
    // Tells from the loop while `threadRuns` says no forwarding thread runs, through a queued
    // call while one does.
    explicit SendFailures(std::function<bool()> threadRuns) : threadRuns_(std::move(threadRuns)) {}

    // Shows the first failure of a run, from the loop (default: the application's error box).
    void SetShowError(std::function<void(const std::exception_ptr&)> show) { showError_ = std::move(show); }
    // Told when a send succeeds after a run of failures, with the datagrams dropped in it.
    void SetOnSendingAgain(std::function<void(int dropped)> handler) { onSendingAgain_ = std::move(handler); }

    // The bridge was switched on: a new run tells of its first failure again, and what a queued
    // call of an earlier one still tells of its end is stale.
    void NewRun();
    // A run of failures goes on: the last send failed.
    bool Failing() const { return failing_; }
    // A send failed; shown when it is the run's first.
    void Failed(const EUSUError& error);
    // A send succeeded after a run of failures: it ends.
    void SendingAgain();
    // Something escaped the thread's body (only want of memory): told as the loop tells what
    // escapes a handler.
    void Escaped(const std::string& message);

private:
    // What the thread tells the loop, in order.
    struct Told {
        enum class Kind { Failed, SendingAgain, Escaped } kind;
        std::string message;  // Failed, Escaped
        int code = 0;         // Failed: the component's code and API
        std::string api;
        int dropped = 0;
        std::uint64_t run = 0;
    };
    void Tell(Told told);
    void TellFromLoop();
    void ShowPendingError();

    std::function<bool()> threadRuns_;
    std::function<void(const std::exception_ptr&)> showError_;
    std::function<void(int)> onSendingAgain_;
    bool failing_ = false;
    int dropped_ = 0;        // datagrams dropped in this run of failures
    std::uint64_t run_ = 0;  // counts NewRun
    std::mutex toldMutex_;
    std::deque<Told> told_;
    std::exception_ptr pendingError_;  // the first failure of a run, not yet shown
    bool showScheduled_ = false;
    bool showing_ = false;
};
