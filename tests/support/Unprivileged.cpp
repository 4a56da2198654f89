#include "tests/support/Unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

Unprivileged::Unprivileged()
{
    if (const passwd* pw = getpwnam("nobody")) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

bool Unprivileged::Become() const
{
    return setgroups(0, nullptr) == 0 && setresgid(gid_, gid_, gid_) == 0 && setresuid(uid_, uid_, uid_) == 0;
}
