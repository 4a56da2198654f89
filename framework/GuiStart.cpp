#include "framework/GuiStart.h"

#include "framework/EventLoopChoice.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Qt's messages while the platform starts: shown afterwards when it starts, dropped
// for our one line when it cannot.
struct Held {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<Held> held;
const char* heldProgram = "";
QtMessageHandler previousHandler = nullptr;

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        held.push_back({type, context.category ? context.category : "", text});
        return;
    }
    // The only fatal message while the application object is made: no platform started.
    std::string reported;
    for (const Held& h : held)
        reported += h.text.toStdString() + "\n";
    const std::string line = NoDisplayMessage(heldProgram, reported) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

std::string NoDisplayMessage(const char* programName, const std::string& reported)
{
    const std::string prefix = std::string(programName) + ": no display: ";
    std::string platform = Env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find(':'));  // options follow a colon
    // The plugin Qt looked for and did not find: the one asked for, or one it picked itself
    // (wayland, when WAYLAND_DISPLAY is set) before it fell back to xcb.
    const std::string notFound = "Could not find the Qt platform plugin \"";
    std::string missing;
    if (const std::size_t at = reported.find(notFound); at != std::string::npos) {
        const std::size_t from = at + notFound.size();
        missing = reported.substr(from, reported.find('"', from) - from);
    }
    if (!platform.empty() && missing == platform)
        return prefix + "the Qt platform plugin \"" + platform + "\" is not installed";
    if (platform.empty() || platform.find("xcb") != std::string::npos) {
        const std::string display = Env("DISPLAY");
        std::string line = prefix + (display.empty() ? "DISPLAY is not set" : "cannot open display \"" + display + "\"");
        const std::string wayland = Env("WAYLAND_DISPLAY");
        if (platform.empty() && !wayland.empty())
            line += missing == "wayland"
                        ? ", and WAYLAND_DISPLAY is set but the Qt platform plugin \"wayland\" is not installed"
                        : ", and cannot connect to the Wayland display \"" + wayland + "\"";
        return line;
    }
    if (platform.find("wayland") != std::string::npos) {
        const std::string display = Env("WAYLAND_DISPLAY");
        return prefix + "cannot connect to the Wayland display \"" + (display.empty() ? "wayland-0" : display) + "\"";
    }
    return prefix + "the Qt platform \"" + platform + "\" cannot be started";
}

std::unique_ptr<QApplication> StartGui(int& argc, char** argv, const char* programName)
{
    PreferQtEventLoop();
    heldProgram = programName;
    previousHandler = qInstallMessageHandler(HoldMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const Held& h : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, h.category.c_str());
        if (previousHandler)
            previousHandler(h.type, context, h.text);
        else
            qt_message_output(h.type, context, h.text);
    }
    held.clear();
    return app;
}
