// The Widgets half of the application object: errors in message boxes.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "framework/Application.h"

void TApplication::Initialize()
{
    SetDefaultErrorBox([](const std::string& caption, const std::string& text) {
        // Without a GUI application (a console tool) no box can be shown.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
            return;
        }
        QMessageBox::critical(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
    });
}
