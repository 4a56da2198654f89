#include "tests/support/ErrorRecorder.h"

#include "framework/Application.h"

ErrorRecorder::ErrorRecorder()
{
    Application().SetErrorBox([this](const std::string& caption, const std::string& text) {
        shown_.push_back({caption, text});
    });
}

ErrorRecorder::~ErrorRecorder() { Application().SetErrorBox(nullptr); }
