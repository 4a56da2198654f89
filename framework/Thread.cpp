#include "framework/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "framework/Inbox.h"

using framework::detail::Inbox;

TThread::TThread(bool createSuspended)
{
    if (!createSuspended)
        Resume();
}

TThread::~TThread()
{
    if (thread_.joinable())
        thread_.join();
}

void TThread::Resume()
{
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true))
        return;
    thread_ = std::thread([this] { Run(); });
}

void TThread::SetPriority(TThreadPriority priority) { priority_ = priority; }

void TThread::ApplyPriority()
{
    // Normal needs nothing; others map to nice values for this thread only.
    static const int nice[] = {19, 10, 5, 0, -5, -10, -15};
    int value = nice[static_cast<int>(priority_)];
    if (value != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), value);
}

void TThread::Run()
{
    ApplyPriority();
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        fatal_ = std::current_exception();
    }
    finished_ = true;
    // A main thread waiting in WaitFor looks at finished_ again.
    Inbox::Main().Wake();
}

void TThread::WaitFor()
{
    if (!started_)
        return;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return;
    Inbox& main = Inbox::Main();
    if (main.OnOwnerThread())
        main.ServeUntil([this] { return finished_.load(); });
    if (thread_.joinable())
        thread_.join();
}

std::exception_ptr TThread::FatalException() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return fatal_;
}

void TThread::Synchronize(const std::function<void()>& method)
{
    Inbox& main = Inbox::Main();
    if (main.OnOwnerThread()) {
        method();
        return;
    }
    framework::detail::WorkItem item;
    item.work = method;
    main.Call(item);
    if (item.error)
        std::rethrow_exception(item.error);
}
