#pragma once
// Bounded, event-driven waits for tests: the Qt loop runs until a condition holds.
#include <chrono>
#include <functional>

// Runs the main loop (woken by events, never a busy loop) until done() or the time-out.
// done() is looked at each time the loop is about to sleep, at this loop's own level.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// CPU time (user + system) this process has used so far, in seconds.
double ProcessCpuSeconds();

// Note: a condition that changes without a Qt event (a thread ending) is seen at the
// time-out only.
