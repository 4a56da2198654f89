#include "framework/SysError.h"

#include <cstring>

std::string SysErrorMessage(int code)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    std::string text = strerror_r(code, buffer, sizeof buffer);
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text.back());
        if (c <= ' ' || c == '.')
            text.pop_back();
        else
            break;
    }
    return text;
}

std::string SysErrorNamed(int code)
{
    const char* name = strerrorname_np(code);
    return (name ? std::string(name) : "error " + std::to_string(code)) + ": " + SysErrorMessage(code);
}
