#pragma once
// Numbered places that the running instances of a program share out among themselves, so
// that each can tell how many came before it (a second window is placed beside the first).
#include <string>

class TInstanceSlot {
public:
    // Takes the lowest of `count` places of `name` that no running process holds, for this
    // user. A place is an abstract-namespace socket name: binding it is one atomic step, so
    // two instances starting at once never take the same one, and the kernel frees it when
    // its holder ends, however it ends, so nothing is left behind.
    TInstanceSlot(const std::string& name, int count);
    ~TInstanceSlot();
    TInstanceSlot(const TInstanceSlot&) = delete;
    TInstanceSlot& operator=(const TInstanceSlot&) = delete;

    // The place held, 0 for the first; -1 when all are held or sockets are not to be had.
    int Index() const { return index_; }

private:
    int fd_ = -1;
    int index_ = -1;
};
