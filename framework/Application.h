#pragma once
// The application object: title, top-level error handling, main window and loop.
#include <exception>
#include <functional>
#include <string>

#include "framework/Object.h"

class TApplication {
public:
    // Shows an error: caption, text, and an informative line under it (empty for none).
    // Tests replace it with a recorder.
    using ErrorBox =
        std::function<void(const std::string& caption, const std::string& text, const std::string& hint)>;
    // The informative line for an error whose cause is clear, else empty. The program knows
    // its parts; the framework only shows what this gives.
    using ErrorHint = std::function<std::string(const std::exception& error)>;

    // Errors are shown in message boxes from here on (needs the Widgets half of the framework).
    void Initialize();
    bool MainFormOnTaskBar = false;
    std::string Title;

    // Top-level handler: shows the message of the exception being handled in an error
    // box captioned with the title, silent for EAbort. Call it from a catch block.
    void HandleException(TObject* sender);
    // Shows the message of `error` the same way.
    void ShowException(const std::exception_ptr& error);
    // Shows `text` with its informative line the same way, for errors that come as values.
    void ShowError(const std::string& text, const std::string& hint);

    void SetErrorBox(ErrorBox box) { errorBox_ = std::move(box); }
    // Null: no informative lines.
    void SetErrorHint(ErrorHint hint) { errorHint_ = std::move(hint); }
    // What shows errors while no error box is set: a line on stderr, or after Initialize a
    // message box; null restores the line.
    static void SetDefaultErrorBox(ErrorBox box);
    // Runs `handler`, routing any exception to HandleException: nothing crosses the loop.
    void Guard(const std::function<void()>& handler, TObject* sender = nullptr) noexcept;

    // Runs the event loop until the main window has closed.
    int Run();

private:
    std::string HintFor(const std::exception& error) const noexcept;

    ErrorBox errorBox_;
    ErrorHint errorHint_;
};

TApplication& Application();

// Wraps a handler so that it can be connected to a Qt signal safely.
template <class F>
auto Guarded(F f)
{
    return [f](auto&&... args) { Application().Guard([&] { f(args...); }); };
}

// The message box of the last-resort handler (a failed start), before the loop runs; the
// message goes to stderr as well, as FatalErrorLine.
void ShowFatalError(const std::string& text);
// "caption: text" on one line: line breaks become blanks.
std::string FatalErrorLine(const std::string& caption, const std::string& text);
