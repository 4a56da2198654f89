#pragma once
// Replaces the application's error box for one test and records what it would show.
#include <functional>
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
    // Called while each box would be up, to look at the window then.
    void WhileShown(std::function<void(const ShownError&)> look) { whileShown_ = std::move(look); }

private:
    std::vector<ShownError> shown_;
    std::function<void(const ShownError&)> whileShown_;
};
