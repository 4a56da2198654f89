#include "tests/support/ErrorRecorder.h"

#include "framework/Application.h"

ErrorRecorder::ErrorRecorder()
{
    Application().SetErrorBox([this](const std::string& caption, const std::string& text, const std::string& hint) {
        shown_.push_back({caption, text, hint});
        if (whileShown_)
            whileShown_(shown_.back());
    });
}

ErrorRecorder::~ErrorRecorder() { Application().SetErrorBox(nullptr); }
