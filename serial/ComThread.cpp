// The event thread: one kernel wait per pass, then the hand-over of the fired set.
#include "serial/ComThread.h"

#include "serial/CPort.h"

#include "framework/MessageTarget.h"

TComThread::TComThread(TCustomComPort* port) : TThread(true), port_(port)
{
    SetPriority(port->threadPriority_);
    port->device_->SetCommMask(EventsToMask(port->events_));
    raise_ = [this] { RaiseFiredEvents(); };
    Resume();
}

TComThread::~TComThread()
{
    SignalStop();
    WaitFor();
}

void TComThread::SignalStop()
{
    Terminate();
    stopEvent_.Set();
}

void TComThread::Execute()
{
    CommDevice& device = *port_->device_;
    // Runs however the body ends, so the device's mask and queues are left clear.
    struct Cleanup {
        CommDevice& device;
        ~Cleanup()
        {
            device.SetCommMask(0);
            device.PurgeComm(PURGE_TXCLEAR | PURGE_RXCLEAR);
        }
    } cleanup{device};

    std::uint32_t mask = 0;
    for (;;) {
        mask = 0;
        if (device.WaitCommEvent(mask, stopEvent_) != CommWaitResult::Event)
            break;
        firedEvents_ = MaskToEvents(mask);
        DispatchEvents();
    }
}

void TComThread::DispatchEvents()
{
    switch (port_->syncMethod_) {
    case smThreadSync: Synchronize(raise_); break;
    case smWindowSync: SendEventMessages(); break;
    case smNone: RaiseFiredEvents(); break;
    }
}

void TComThread::RaiseFiredEvents()
{
    const TComEvents fired = firedEvents_;
    for (TComEvent event : kDispatchOrder)
        if (fired.Contains(event))
            port_->HandleEventBit(EventsToMask(TComEvents{event}));
}

void TComThread::SendEventMessages()
{
    const TComEvents fired = firedEvents_;
    TMessageTarget* target = port_->window_.get();
    for (TComEvent event : kDispatchOrder)
        if (fired.Contains(event))
            target->Send(WM_COMEVENT, EventsToMask(TComEvents{event}), 0);
}
