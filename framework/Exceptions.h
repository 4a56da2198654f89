#pragma once
// The framework's exception classes: every component error is an Exception.
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    // The text shown to the user.
    std::string Message() const { return what(); }
};

// The silent abort: the application's top-level handler never shows it.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// Throws EAbort.
[[noreturn]] void Abort();
