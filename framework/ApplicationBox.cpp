// The Widgets half of the application object: errors in message boxes.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "framework/Application.h"

void TApplication::Initialize()
{
    SetDefaultErrorBox([](const std::string& caption, const std::string& text, const std::string& hint) {
        // Without a GUI application (a console tool) no box can be shown.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
            if (!hint.empty())
                std::fprintf(stderr, "%s\n", hint.c_str());
            return;
        }
        QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                        QMessageBox::Ok);
        box.setInformativeText(QString::fromStdString(hint));
        box.exec();
    });
}
