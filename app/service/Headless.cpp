#include "app/service/Headless.h"

#include <QCoreApplication>
#include <csignal>
#include <exception>

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "app/bridge/Forwarder.h"
#include "framework/Application.h"
#include "framework/EventLoopChoice.h"
#include "framework/ServiceLog.h"
#include "framework/ServiceNotify.h"
#include "framework/TerminationSignals.h"
#include "serial/CPort.h"

namespace {

// The message and, where there is one, what to do about it, on one line.
std::string WithHint(const std::string& text, const std::string& hint) { return hint.empty() ? text : text + " " + hint; }

class HeadlessRun {
public:
    HeadlessRun(const ServiceLog& log, ServiceNotify& notify) : log_(log), notify_(notify)
    {
        bridge_ = new TBridge(&root_);
        bridge_->SetBroadcastChoice([this] { return settings_.broadcast; });
        bridge_->SetOnEvent([this](TBridge::Event event, const std::string& detail) { Told(event, detail); });
        bridge_->Forwarding().SetShowError([this](const std::exception_ptr& error) {
            std::string text = "Unknown exception", hint;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
                hint = bridge_->Hint(e);
            } catch (...) {
            }
            log_.Warning("sending failed: " + WithHint(text, hint) + " (datagrams are dropped until a send succeeds)");
        });
        Application().SetErrorHint([this](const std::exception& e) { return bridge_->Hint(e); });
    }
    ~HeadlessRun()
    {
        Application().SetErrorHint(nullptr);
        bridge_->SwitchOff();
    }

    // Switches the bridge on with `settings`; false (said on stderr) when it cannot run.
    bool Start(const BridgeSettings& settings)
    {
        settings_ = settings;
        bridge_->Port().SetPort(settings.port);
        bridge_->Port().SetBaudRate(settings.baudRate);
        try {
            bridge_->SwitchOnOrAwait(settings.host, std::uint16_t(UdpPortOf(settings.udpPort)));
        } catch (...) {
            Application().HandleException(nullptr);
            return false;
        }
        return true;
    }

    // SIGHUP: the file again; a file that cannot be read leaves the bridge as it runs.
    bool Reload()
    {
        notify_.Reloading();
        BridgeSettings fresh;
        std::string path;
        try {
            fresh = ReadBridgeSettings(path);
        } catch (const std::exception& e) {
            log_.Error(std::string(e.what()) + " (going on with the settings read before)");
            notify_.Ready(Status());
            return true;
        }
        if (fresh == settings_) {
            log_.Info("settings read again, nothing changed");
            notify_.Ready(Status());
            return true;
        }
        log_.Info("settings read again, switching over");
        bridge_->SwitchOff();
        const bool on = Start(fresh);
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
        case TBridge::Event::Awaiting: log_.Warning("device not there, waiting for " + detail); break;
        case TBridge::Event::DeviceGone: log_.Warning("device gone, waiting for " + detail); break;
        case TBridge::Event::DeviceBack: log_.Info("device back, forwarding " + detail); break;
        case TBridge::Event::SendingAgain: log_.Info("sending again, " + detail + " datagrams dropped"); break;
        }
    }

    const ServiceLog& log_;
    ServiceNotify& notify_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    BridgeSettings settings_;
};

}  // namespace

int RunHeadless(const QString&, int argc, char** argv)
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

    std::string file;
    BridgeSettings settings;
    try {
        settings = ReadBridgeSettings(file);
    } catch (const std::exception& e) {
        log.Error(e.what());
        return 1;
    }
    ServiceNotify notify;
    HeadlessRun run(log, notify);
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
