#pragma once
// Bounded, event-driven waits for tests: the Qt loop runs until a condition holds.
#include <chrono>
#include <functional>

// Runs the main loop (woken by events, never a busy loop) until done() or the time-out.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// CPU time (user + system) this process has used so far, in seconds.
double ProcessCpuSeconds();

// Note: RunLoopUntil looks at done() only when the Qt loop wakes (a queued call wakes it);
// a condition that changes without a Qt event (a thread ending) is seen at the time-out only.
