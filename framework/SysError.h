#pragma once
#include <string>

// The system's message text for an errno value, without trailing control
// characters, blanks and full stops.
std::string SysErrorMessage(int code);
