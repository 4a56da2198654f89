#include "framework/Application.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "framework/Exceptions.h"

void Abort() { throw EAbort("Operation aborted"); }

TApplication& Application()
{
    static TApplication app;
    return app;
}

void TApplication::Initialize() {}

namespace {
void DefaultBox(const std::string& caption, const std::string& text)
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QMessageBox::critical(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
    else
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}
}  // namespace

void TApplication::ShowException(const std::exception_ptr& error)
{
    if (!error)
        return;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "Unknown exception";
    }
    if (errorBox_)
        errorBox_(Title, text);
    else
        DefaultBox(Title, text);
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

int TApplication::Run() { return QApplication::exec(); }

void ShowFatalError(const std::string& text)
{
    auto& app = Application();
    if (app.Title.empty())
        DefaultBox("Error", text);
    else
        DefaultBox(app.Title, text);
}
