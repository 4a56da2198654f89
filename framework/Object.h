#pragma once
// Root of the object model: message dispatch by number and the persistent base.
#include <cstdint>
#include <functional>

// One window message: number, the two parameters and the result.
struct TMessage {
    unsigned Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

constexpr unsigned WM_USER = 0x0400;

class TObject {
public:
    virtual ~TObject() = default;
    // Hands a message to the object's message handler; unknown messages go to DefaultHandler.
    virtual void Dispatch(TMessage& message) { DefaultHandler(message); }
    virtual void DefaultHandler(TMessage& message) { message.Result = 0; }
};

// Settings objects: copied field by field, no side effects.
class TPersistent : public TObject {
public:
    virtual void Assign(const TPersistent& source) = 0;
};

// A bound callback with the sender as first argument, unassigned by default.
using TNotifyEvent = std::function<void(TObject* Sender)>;
