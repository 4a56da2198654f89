#pragma once
// SIGTERM, SIGHUP and SIGINT (log-out, shutdown, a closed terminal, Ctrl+C) handed to the
// main loop: the signal handler only writes to a pipe, which a thread of its own waits on
// and hands on as a queued call, so the loop watches no descriptor for them.
#include <functional>
#include <memory>

class TTerminationSignals {
public:
    // Catches the three signals from now on; call on the main thread once Qt is up.
    TTerminationSignals();
    // Restores the handling the signals had before.
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // Called from the loop with the signal's number; null drops caught signals.
    void SetHandler(std::function<void(int signal)> handler);

private:
    struct State;
    std::unique_ptr<State> state_;
};
