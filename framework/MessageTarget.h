#pragma once
// Stand-in for hidden utility windows: an object bound to the thread that made it,
// with a window procedure; other threads send to it and block until it answered.
#include <functional>
#include <thread>

#include "framework/Object.h"

class TMessageTarget {
public:
    using WindowProc = std::function<void(TMessage&)>;
    explicit TMessageTarget(WindowProc proc);
    ~TMessageTarget();  // messages still queued for it are dropped, their senders released
    TMessageTarget(const TMessageTarget&) = delete;
    TMessageTarget& operator=(const TMessageTarget&) = delete;

    // SendMessage: runs the procedure on the target's thread and returns its result;
    // from another thread, blocks until handled or replied early.
    std::intptr_t Send(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

private:
    WindowProc proc_;
    std::thread::id thread_;
};

// AllocateHWnd / DeallocateHWnd.
TMessageTarget* AllocateHWnd(TMessageTarget::WindowProc proc);
void DeallocateHWnd(TMessageTarget* target);

// True while handling a message that another thread sent and that was not replied to yet.
bool InSendMessage();
// Releases the sender of the current message at once; the handler goes on.
void ReplyMessage(std::intptr_t result);
// The default answer to a message nobody handles.
std::intptr_t DefWindowProc(TMessage& message);
