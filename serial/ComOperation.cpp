// Operation records: an in-process manual-reset event per device operation.
#include "serial/ComOperation.h"

void TComOperation::Start(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
    signalled_ = false;
}

void TComOperation::Complete(int transferred, int error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transferred_ = transferred;
        error_ = error;
        signalled_ = true;
    }
    done_.notify_all();
}

void TComOperation::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return signalled_; });
}

void PrepareOperation(PComOperation& operation) { operation = new TComOperation(); }

void ReleaseOperation(PComOperation& operation)
{
    delete operation;
    operation = nullptr;
}
