#pragma once
// SIGTERM, SIGHUP and SIGINT (log-out, shutdown, a closed terminal, Ctrl+C) handed to the
// main loop: the loop watches a signalfd for them. A signalfd hears only what no thread
// takes, so no thread of the process may take them: they are blocked before the first thread
// starts, and every thread inherits that. A run that reports its state at SIGUSR1 reads that
// one the same way; any other leaves it alone, since a blocked signal nobody reads is lost.
#include <functional>
#include <memory>

// Blocks the three signals (and SIGUSR1 with `status`) in the calling thread, and so in every
// thread it starts from now on. In main(), before any thread starts, in a run that makes a
// TTerminationSignals with the same `status`; a run that makes none leaves them alone, or
// nothing would end it at a signal.
void BlockTerminationSignals(bool status = false);

class TTerminationSignals {
public:
    // Catches the three signals from now on, and SIGUSR1 with `status`; call on the main thread
    // once Qt is up. Throws
    // Exception when a thread of the process does not block them (BlockTerminationSignals
    // came too late or not at all), and for a second instance. A signal that came before
    // takes the course it would have taken without this.
    explicit TTerminationSignals(bool status = false);
    // Drops what was caught and not handed on. The signals' handling and mask were never
    // changed: from now on they are held, as before this was made.
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // Called from the loop with the signal's number; null drops caught signals.
    void SetHandler(std::function<void(int signal)> handler);

private:
    struct State;
    std::unique_ptr<State> state_;
};
