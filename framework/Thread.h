#pragma once
// Threads that start suspended and hand calls to the main thread's loop.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    // The body does not run until Resume/Start.
    explicit TThread(bool createSuspended);
    // Derived classes must stop and WaitFor in their own destructor; this one only joins.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();
    void Start() { Resume(); }
    bool Finished() const { return finished_; }

    TThreadPriority Priority() const { return priority_; }
    void SetPriority(TThreadPriority priority);

    // Waits for the body to end. On the main thread it keeps running pending
    // synchronised calls and messages sent to the main thread's targets.
    void WaitFor();

    // The exception that ended the body, if any (ended silently otherwise).
    std::exception_ptr FatalException() const;

    // Runs `method` on the main thread from its loop while the caller blocks;
    // an exception raised there is raised again here. On the main thread it runs directly.
    static void Synchronize(const std::function<void()>& method);

protected:
    virtual void Execute() = 0;

private:
    void Run();
    void ApplyPriority();

    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> started_{false};
    TThreadPriority priority_ = TThreadPriority::tpNormal;
    mutable std::mutex errorMutex_;
    std::exception_ptr fatal_;
};
