#pragma once
#include <string>

// The system's message text for an errno value, without trailing control
// characters, blanks and full stops.
std::string SysErrorMessage(int code);
// The errno's name and the system's text, "ENOENT: No such file or directory", as an admin
// meets them in the manuals; the number stands in for a name the C library does not know.
std::string SysErrorNamed(int code);
