#pragma once
// Starting the GUI application object, with a plain message when there is no display.
#include <QApplication>
#include <memory>
#include <string>

// The GUI application, on the loop PreferQtEventLoop picks. When no display can be opened,
// writes one line naming the problem to stderr and ends the process with exit code 1
// (instead of Qt's abort).
std::unique_ptr<QApplication> StartGui(int& argc, char** argv, const char* programName);

// That line, for the platform Qt was asked for and what it reported while trying.
std::string NoDisplayMessage(const char* programName, const std::string& reported);
