#include "serial/ComBusyWait.h"

#include <cerrno>
#include <stdexcept>

#include "serial/device/DeviceBusyWatcher.h"

TComBusyWait::TComBusyWait() = default;

TComBusyWait::~TComBusyWait() = default;

void TComBusyWait::Wait(const std::string& path, int error)
{
    DeviceBusyWatcher::Hold hold;
    if (error == EWOULDBLOCK || error == EAGAIN)
        hold = DeviceBusyWatcher::Hold::Lock;
    else if (error == EBUSY)
        hold = DeviceBusyWatcher::Hold::Exclusive;
    else
        throw std::invalid_argument("TComBusyWait: not a code of a held port");
    if (!watcher_)
        watcher_ = std::make_unique<DeviceBusyWatcher>();
    watcher_->Wait(path, hold);
}

void TComBusyWait::Stop()
{
    if (watcher_)
        watcher_->Stop();
}

bool TComBusyWait::Waiting() const { return watcher_ && watcher_->Waiting(); }

int TComBusyWait::Fd() const { return watcher_ ? watcher_->Fd() : -1; }

bool TComBusyWait::TakeFreed() { return watcher_ && watcher_->TakeFreed(); }
