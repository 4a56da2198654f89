#pragma once
// The user nobody, for a child of a test run as root to become. Looked up before the fork:
// after one, the child may call only what is safe there.
#include <sys/types.h>

class Unprivileged {
public:
    Unprivileged();  // nobody's ids, 65534 where no user of that name is known

    // Gives up root in the calling process: no supplementary groups, then nobody's group
    // and user. False with errno set when one was refused; safe after a fork.
    bool Become() const;

private:
    uid_t uid_ = 65534;
    gid_t gid_ = 65534;
};
