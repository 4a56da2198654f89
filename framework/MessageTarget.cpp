#include "framework/MessageTarget.h"

#include "framework/Inbox.h"

#include <memory>

using framework::detail::Inbox;
using framework::detail::WorkItem;

TMessageTarget::TMessageTarget(WindowProc proc)
    : proc_(std::move(proc)), thread_(std::this_thread::get_id())
{
    Inbox::Current();  // the owner thread gets its inbox now, on its own thread
}

TMessageTarget::~TMessageTarget()
{
    if (Inbox* inbox = Inbox::Of(thread_))
        inbox->Cancel(this);
}

std::intptr_t TMessageTarget::Send(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)
{
    TMessage m{msg, wParam, lParam, 0};
    if (std::this_thread::get_id() == thread_) {
        proc_(m);
        return m.Result;
    }
    Inbox* inbox = Inbox::Of(thread_);
    if (!inbox)
        return 0;
    // The handler may outlive this call after an early reply: it works on its own copy.
    auto shared = std::make_shared<TMessage>(m);
    WorkItem item;
    item.target = this;
    item.sent = true;
    item.work = [this, shared] { proc_(*shared); };
    inbox->Call(item);
    // After an early reply the handler may still be writing its result: the answer is 0.
    return item.replied ? 0 : shared->Result;
}

TMessageTarget* AllocateHWnd(TMessageTarget::WindowProc proc) { return new TMessageTarget(std::move(proc)); }

void DeallocateHWnd(TMessageTarget* target) { delete target; }

bool InSendMessage() { return Inbox::InSentMessage(); }

void ReplyMessage(std::intptr_t) { Inbox::ReplyCurrent(); }

std::intptr_t DefWindowProc(TMessage& message)
{
    message.Result = 0;
    return 0;
}
