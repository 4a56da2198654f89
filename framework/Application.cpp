#include "framework/Application.h"

#include <QCoreApplication>
#include <cstdio>

#include "framework/Exceptions.h"

void Abort() { throw EAbort("Operation aborted"); }

TApplication& Application()
{
    static TApplication app;
    return app;
}

namespace {
// Until Initialize installs the message box: a line on stderr.
void TextBox(const std::string& caption, const std::string& text, const std::string& hint)
{
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (!hint.empty())
        std::fprintf(stderr, "%s\n", hint.c_str());
}

TApplication::ErrorBox& DefaultBoxSlot()
{
    static TApplication::ErrorBox box = TextBox;
    return box;
}

// Whether the box is that line, not a window of its own.
bool boxIsText = true;

void DefaultBox(const std::string& caption, const std::string& text, const std::string& hint = {})
{
    DefaultBoxSlot()(caption, text, hint);
}
}  // namespace

std::string FatalErrorLine(const std::string& caption, const std::string& text)
{
    std::string line = caption + ": " + text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

void TApplication::SetDefaultErrorBox(ErrorBox box)
{
    boxIsText = !box;
    DefaultBoxSlot() = box ? std::move(box) : TextBox;
}

void TApplication::ShowException(const std::exception_ptr& error)
{
    if (!error)
        return;
    std::string text, hint;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        text = e.what();
        hint = HintFor(e);
    } catch (...) {
        text = "Unknown exception";
    }
    ShowError(text, hint);
}

void TApplication::ShowError(const std::string& text, const std::string& hint)
{
    if (errorBox_)
        errorBox_(Title, text, hint);
    else
        DefaultBox(Title, text, hint);
}

std::string TApplication::HintFor(const std::exception& error) const noexcept
{
    try {
        return errorHint_ ? errorHint_(error) : std::string();
    } catch (...) {
        return {};  // a hint that fails is no reason to lose the message
    }
}

void TApplication::HandleException(TObject*) { ShowException(std::current_exception()); }

void TApplication::Guard(const std::function<void()>& handler, TObject* sender) noexcept
{
    try {
        handler();
    } catch (...) {
        try {
            HandleException(sender);
        } catch (...) {
            // The error box itself failed; nothing more can be shown.
        }
    }
}

int TApplication::Run() { return QCoreApplication::exec(); }

void ShowFatalError(const std::string& text)
{
    auto& app = Application();
    const std::string caption = app.Title.empty() ? std::string("Error") : app.Title;
    // Also for the terminal or the journal that started the program, where nobody may see a box.
    if (!boxIsText) {
        const std::string line = FatalErrorLine(caption, text) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    DefaultBox(caption, text);
}
