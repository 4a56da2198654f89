#include "app/service/Headless.h"

#include <QCoreApplication>
#include <csignal>
#include <exception>

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "framework/Application.h"
#include "framework/EventLoopChoice.h"
#include "framework/FileSystem.h"
#include "framework/ServiceLog.h"
#include "framework/ServiceNotify.h"
#include "framework/TerminationSignals.h"

namespace {

// The message and, where there is one, what to do about it, on one line.
std::string WithHint(const std::string& text, const std::string& hint) { return hint.empty() ? text : text + " " + hint; }

class HeadlessRun {
public:
    HeadlessRun(const ServiceLog& log, ServiceNotify& notify, std::string file) : log_(log), notify_(notify), file_(std::move(file))
    {
        bridge_ = new TBridge(&root_);
        bridge_->SetOnEvent([this](TBridge::Event event, const std::string& detail) { Told(event, detail); });
        bridge_->SetOnError([this](const BridgeError& e) { Failed(e); });
        // Errors of the framework's own handlers, if any, get the bridge's hints too.
        Application().SetErrorHint([this](const std::exception& e) { return bridge_->Hint(e); });
    }
    ~HeadlessRun()
    {
        Application().SetErrorHint(nullptr);
        bridge_->SwitchOff();
    }

    // Switches the bridge on with `settings`; false (said on stderr) when it cannot run.
    bool Start(const BridgeSettings& settings) { return bridge_->SwitchOn(settings); }

    // SIGHUP: the file again; a file that cannot be read leaves the bridge as it runs.
    bool Reload()
    {
        notify_.Reloading();
        BridgeSettings fresh;
        try {
            fresh = ReadBridgeSettings(file_);
        } catch (const std::exception& e) {
            log_.Error(std::string(e.what()) + " (going on with the settings read before)");
            notify_.Ready(Status());
            return true;
        }
        if (fresh == bridge_->Settings()) {
            log_.Info("settings read again, nothing changed");
            notify_.Ready(Status());
            return true;
        }
        log_.Info("settings read again, switching over");
        const bool on = bridge_->Apply(fresh);
        if (on)
            notify_.Ready(Status());
        return on;
    }

    // SIGTERM, SIGINT.
    void Stop()
    {
        notify_.Stopping();
        bridge_->SwitchOff();
    }

    std::string Status() const { return bridge_->StatusLine(); }

private:
    void Told(TBridge::Event event, const std::string& detail)
    {
        Said(event, detail);
        notify_.Status(Status());
    }

    void Said(TBridge::Event event, const std::string& detail)
    {
        switch (event) {
        case TBridge::Event::Forwarding: log_.Info("forwarding " + detail); break;
        case TBridge::Event::Waiting: log_.Warning("device not there, waiting for " + detail); break;
        case TBridge::Event::DeviceGone: log_.Warning("device gone, waiting for " + detail); break;
        case TBridge::Event::DeviceBack: log_.Info("device back, forwarding " + detail); break;
        case TBridge::Event::SendingAgain: log_.Info("sending again, " + detail + " datagrams dropped"); break;
        }
    }

    void Failed(const BridgeError& e)
    {
        const std::string line = WithHint(e.text, e.hint);
        if (e.kind == BridgeError::Kind::Sending)
            log_.Warning("sending failed: " + line + " (datagrams are dropped until a send succeeds)");
        else
            log_.Error(line);
    }

    const ServiceLog& log_;
    ServiceNotify& notify_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    const std::string file_;
};

}  // namespace

int RunHeadless(const std::string& settingsFile, int argc, char** argv)
{
    PreferQtEventLoop();
    QCoreApplication qt(argc, argv);
    const ServiceLog log;
    TApplication& app = Application();
    app.Title = "Brixel";
    // What the window shows in a box is a line here: its message, then its hint.
    app.SetErrorBox([&log](const std::string&, const std::string& text, const std::string& hint) {
        log.Error(WithHint(text, hint));
    });
    TTerminationSignals terminations;

    BridgeSettings settings;
    std::string file;
    try {
        file = settingsFile.empty() ? ProgramFolder() + "/Brixel.xml" : settingsFile;
        settings = ReadBridgeSettings(file);
    } catch (const std::exception& e) {
        log.Error(e.what());
        return 1;
    }
    ServiceNotify notify;
    HeadlessRun run(log, notify, file);
    if (!run.Start(settings))
        return 1;
    // On: the port open and the socket bound, or the device awaited.
    notify.Ready(run.Status());
    int code = 0;
    terminations.SetHandler([&](int signal) {
        if (signal == SIGHUP) {
            if (!run.Reload()) {
                code = 1;
                QCoreApplication::exit(1);
            }
            return;
        }
        run.Stop();
        QCoreApplication::exit(0);
    });
    qt.exec();
    terminations.SetHandler(nullptr);
    app.SetErrorBox(nullptr);
    return code;
}
