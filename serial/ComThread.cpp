// The event thread: one kernel wait per pass, then the hand-over of the fired set.
#include "serial/ComThread.h"

#include "framework/MessageTarget.h"
#include "serial/ComEvents.h"
#include "serial/device/CommDevice.h"

TComThread::TComThread(TComThreadSetup setup)
    : TThread(true), setup_(std::move(setup)), stopEvent_(std::make_unique<CommStopEvent>())
{
    SetPriority(setup_.priority);
    setup_.device->SetCommMask(EventsToMask(setup_.events));
    raise_ = [this] { RaiseFiredEvents(); };
    Resume();
}

TComThread::~TComThread()
{
    SignalStop();
    WaitFor();
}

void TComThread::SignalStop() { stopEvent_->Set(); }

void TComThread::Execute()
{
    CommDevice& device = *setup_.device;
    bool lost = false;
    {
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
            const CommWaitResult result = device.WaitCommEvent(mask, *stopEvent_);
            if (result != CommWaitResult::Event) {
                lost = result == CommWaitResult::Lost;
                break;
            }
            firedEvents_ = MaskToEvents(mask);
            DispatchEvents();
        }
    }
    if (lost && setup_.lost)
        setup_.lost();
}

void TComThread::DispatchEvents()
{
    switch (setup_.syncMethod) {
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
            setup_.handle(EventsToMask(TComEvents{event}));
}

void TComThread::SendEventMessages()
{
    const TComEvents fired = firedEvents_;
    TMessageTarget* target = setup_.target;
    for (TComEvent event : kDispatchOrder)
        if (fired.Contains(event))
            target->Send(WM_COMEVENT, EventsToMask(TComEvents{event}), 0);
}
