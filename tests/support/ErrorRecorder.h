#pragma once
// Replaces the application's error box for one test and records what it would show.
#include <string>
#include <vector>

struct ShownError {
    std::string caption;
    std::string text;
    std::string hint;  // the informative line under the text, empty for none
};

class ErrorRecorder {
public:
    ErrorRecorder();
    ~ErrorRecorder();
    const std::vector<ShownError>& Shown() const { return shown_; }
    std::string LastText() const { return shown_.empty() ? std::string() : shown_.back().text; }

private:
    std::vector<ShownError> shown_;
};
