#include "app/service/Headless.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "app/service/ServiceHints.h"
#include "app/service/ServiceSettings.h"
#include "framework/Application.h"
#include "framework/EventLoopChoice.h"
#include "framework/ServiceLog.h"
#include "framework/ServiceNotify.h"
#include "framework/TerminationSignals.h"
#include "serial/ComPathWatch.h"
#include "serial/EnumComPorts.h"

namespace {

// The message and, where there is one, what to do about it, on one line.
std::string WithHint(const std::string& text, const std::string& hint) { return hint.empty() ? text : text + "; " + hint; }

// Started by the system's service manager: the user's own manager sets MANAGERPID too, and a
// user unit runs with the user's groups.
bool UnderSystemUnit() { return qEnvironmentVariableIsSet("INVOCATION_ID") && !qEnvironmentVariableIsSet("MANAGERPID"); }

// The port's errors that a wait for the device may follow at once.
bool OpenError(BridgeError::Kind kind)
{
    return kind == BridgeError::Kind::PortAbsent || kind == BridgeError::Kind::PortRefused ||
           kind == BridgeError::Kind::PortBusy;
}

class HeadlessRun {
public:
    HeadlessRun(const ServiceLog& log, ServiceNotify& notify, const CommandLine& line, ServiceSettings settings)
        : log_(log), notify_(notify), line_(line), settings_(std::move(settings))
    {
        bridge_ = new TBridge(&root_);
        bridge_->SetOnEvent([this](TBridge::Event event, const std::string& detail) { Told(event, detail); });
        bridge_->SetOnError([this](const BridgeError& e) { Failed(e); });
        // Errors of the framework's own handlers, if any, get the service's hints too.
        Application().SetErrorHint(
            [this](const std::exception& e) { return ServiceHint(BridgeErrorOf(e), Context(DevicePath())); });
    }
    ~HeadlessRun()
    {
        Application().SetErrorHint(nullptr);
        bridge_->SwitchOff();
    }

    // Switches the bridge on; false (said on stderr) when it cannot run.
    bool Start()
    {
        if (!settings_.overrides.empty())
            log_.Info("settings from \"" + settings_.file + "\" (" + OverridesText(settings_) + ")");
        return Holding([&] { return bridge_->SwitchOn(settings_.bridge); });
    }

    // SIGHUP: the file again, with the options of the start over it. Settings that would be
    // refused leave the bridge as it runs; false when switching over left it off.
    bool Reload()
    {
        notify_.Reloading();
        if (settings_.file.empty()) {
            log_.Info("no settings file to read again: the options alone give the settings");
            notify_.Ready(Status());
            return true;
        }
        ServiceSettings fresh;
        try {
            fresh = ComposeSettings(line_);
            RefuseUnusablePort(fresh);
            RefuseUnreachable(fresh, false);
        } catch (const SettingsRefused& e) {
            log_.Error(std::string(e.what()) + " (going on with the settings read before)");
            notify_.Ready(Status());
            return true;
        }
        const std::string overrides = OverridesText(fresh);
        const std::string clause = overrides.empty() ? "" : " (" + overrides + ")";
        if (fresh.bridge == bridge_->Settings()) {
            log_.Info("settings read again, nothing changed" + clause);
            notify_.Ready(Status());
            return true;
        }
        log_.Info("settings read again, switching over" + clause);
        settings_ = fresh;
        const bool on = Holding([&] { return bridge_->Apply(fresh.bridge); });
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

    // The state, and what went out since the start once anything did.
    std::string Status() const
    {
        const TTraffic::Counts counts = bridge_->Traffic();
        if (counts.datagrams == 0 && counts.dropped == 0)
            return bridge_->StatusLine();
        return bridge_->StatusLine() + " \u00b7 " + TrafficLine(counts);
    }

private:
    // Runs a switch of the bridge: an open error it tells is held until the wait it starts
    // is told, so that both are one line.
    template <class F>
    bool Holding(F switchOver)
    {
        holding_ = true;
        const bool on = switchOver();
        holding_ = false;
        SayHeld();
        return on;
    }

    void SayHeld()
    {
        if (held_) {
            const BridgeError e = std::move(*held_);
            held_.reset();
            Say(e);
        }
    }

    void Told(TBridge::Event event, const std::string& detail)
    {
        // Counts are for systemctl status, never a journal line.
        if (event == TBridge::Event::Traffic) {
            notify_.Status(Status());
            return;
        }
        if (event == TBridge::Event::Waiting && held_) {
            const BridgeError e = std::move(*held_);
            held_.reset();
            Say(e, detail);
        } else {
            SayHeld();
            Said(event, detail);
        }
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
        case TBridge::Event::Traffic: break;
        }
    }

    void Failed(const BridgeError& e)
    {
        if (holding_ && OpenError(e.kind)) {
            SayHeld();
            held_ = e;
            return;
        }
        SayHeld();
        Say(e);
    }

    // One line for the error; `waitingAt` is the path waited at when a wait follows it.
    void Say(const BridgeError& e, const std::string& waitingAt = {})
    {
        const bool waiting = !waitingAt.empty();
        const std::string path = waiting ? waitingAt : DevicePath();
        const std::string hint = ServiceHint(e, Context(path));
        const std::string reason = " (" + e.text + ")";
        switch (e.kind) {
        case BridgeError::Kind::PortAbsent:
            if (waiting)
                log_.Warning("device not there, waiting for " + path + reason);
            else
                log_.Error(WithHint("device not there: " + path + reason, hint));
            return;
        case BridgeError::Kind::PortRefused:
            log_.Error(WithHint("not allowed to open " + path + (waiting ? ", waiting for it" : "") + reason, hint));
            return;
        case BridgeError::Kind::PortUnusable:
            log_.Error(WithHint(ShownPath(path) + " is not a terminal" + reason, hint));
            return;
        case BridgeError::Kind::PortBusy:
            log_.Error(WithHint(path + " is held by another program" + (waiting ? ", waiting for it" : "") + reason, hint));
            return;
        case BridgeError::Kind::Sending:
            log_.Warning("sending failed: " + WithHint(e.text, hint) + " (datagrams are dropped until a send succeeds)");
            return;
        case BridgeError::Kind::ReturnRefused: log_.Warning(WithHint(e.text, hint)); return;
        case BridgeError::Kind::Target:
        case BridgeError::Kind::Udp:
        case BridgeError::Kind::Other: log_.Error(WithHint(e.text, hint)); return;
        }
    }

    std::string DevicePath() const
    {
        return bridge_->WaitingPath().empty() ? ComPortDevicePath(bridge_->Settings().port) : bridge_->WaitingPath();
    }

    ServiceContext Context(const std::string& path) const
    {
        const BridgeSettings s = bridge_->Settings();
        const int local = s.sourcePort == SourcePortOfTarget ? UdpPortOf(s.udpPort) : s.sourcePort;
        return {path, local, UnderSystemUnit()};
    }

    const ServiceLog& log_;
    ServiceNotify& notify_;
    const CommandLine& line_;
    ServiceSettings settings_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    bool holding_ = false;
    std::optional<BridgeError> held_;
};

int RunHeadless(const CommandLine& line, const ServiceLog& log)
{
    TApplication& app = Application();
    // What the window shows in a box is a line here: its message, then its hint.
    app.SetErrorBox([&log](const std::string&, const std::string& text, const std::string& hint) {
        log.Error(WithHint(text, hint));
    });
    TTerminationSignals terminations;

    ServiceSettings settings;
    try {
        settings = ComposeSettings(line);
        RefuseUnusablePort(settings);
        RefuseUnreachable(settings, true);
    } catch (const SettingsRefused& e) {
        log.Error(e.what());
        app.SetErrorBox(nullptr);
        return e.Code();
    }
    ServiceNotify notify;
    int code = kExitDone;
    {
        HeadlessRun run(log, notify, line, std::move(settings));
        if (!run.Start()) {
            app.SetErrorBox(nullptr);
            return kExitFailed;
        }
        // On: the port open and the socket bound, or the device awaited.
        notify.Ready(run.Status());
        terminations.SetHandler([&](int signal) {
            if (signal == SIGHUP) {
                if (!run.Reload()) {
                    code = kExitFailed;
                    QCoreApplication::exit(kExitFailed);
                }
                return;
            }
            run.Stop();
            QCoreApplication::exit(kExitDone);
        });
        QCoreApplication::exec();
        terminations.SetHandler(nullptr);
    }
    app.SetErrorBox(nullptr);
    return code;
}

// The settings, strictly checked, or the line that says why not and the exit code.
std::optional<ServiceSettings> Checked(const CommandLine& line, const ServiceLog& log, int& code)
{
    try {
        ServiceSettings settings = ComposeSettings(line);
        RefuseUnusablePort(settings);
        RefuseUnreachable(settings, false);
        return settings;
    } catch (const SettingsRefused& e) {
        log.Error(e.what());
        code = e.Code();
    }
    return std::nullopt;
}

std::string WithOverrides(const std::string& text, const ServiceSettings& settings)
{
    const std::string overrides = OverridesText(settings);
    return overrides.empty() ? text : text + " (" + overrides + ")";
}

void Print(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int CheckSettings(const CommandLine& line, const ServiceLog& log)
{
    int code = kExitConfig;
    const auto settings = Checked(line, log, code);
    if (!settings)
        return code;
    Print(WithOverrides(WouldForwardLine(settings->bridge), *settings));
    return kExitDone;
}

int WriteSettings(const CommandLine& line, const ServiceLog& log)
{
    // Not silently dropped: a file written with it would not bridge as the command said.
    if (line.bridge.sourcePort) {
        log.Error("--source-port is not stored: the settings file has no entry for it; give it at every start "
                  "(in the unit's environment file: BRIXEL_OPTIONS=--source-port ...)");
        return kExitConfig;
    }
    if (!line.bridge.returnFrom.empty()) {
        log.Error("--return-from is not stored: the settings file has no entry for it; give it at every start "
                  "(in the unit's environment file: BRIXEL_OPTIONS=--return-from ...)");
        return kExitConfig;
    }
    if (line.bridge.packing) {
        log.Error("--packing is not stored: the settings file has no entry for it; give it at every start "
                  "(in the unit's environment file: BRIXEL_OPTIONS=--packing " + PackingText(*line.bridge.packing) + ")");
        return kExitConfig;
    }
    // The file holds rates of the list only: one outside it would be read back as 9600.
    if (line.bridge.baudRate == brCustom) {
        log.Error("--baud " + std::to_string(line.bridge.customBaudRate) +
                  " is not stored: the settings file holds the rates of the list only; write the file with another "
                  "--baud and give the rate at every start, in the unit's environment file: BRIXEL_OPTIONS=--baud " +
                  std::to_string(line.bridge.customBaudRate));
        return kExitConfig;
    }
    int code = kExitConfig;
    const auto settings = Checked(line, log, code);
    if (!settings)
        return code;
    const BridgeSettings& s = settings->bridge;
    if (!PortPathStorable(s.port)) {
        log.Error("the port path \"" + s.port +
                  "\" cannot be stored: the settings file holds Latin-1 text only; give it with --port at every start, "
                  "or a link to the device whose name Latin-1 holds (a udev SYMLINK+= rule makes one)");
        return kExitConfig;
    }
    std::string why;
    if (!WriteBridgeSettings(s, line.writeFile, why, true)) {
        log.Error("cannot write settings file \"" + line.writeFile + "\": " + why);
        return kExitFailed;
    }
    // What a service will make of the file written, read back as it reads it.
    CommandLine reread = line;
    reread.settingsFile = line.writeFile;
    reread.bridge = {};
    const auto written = Checked(reread, log, code);
    if (!written || !(written->bridge == s)) {
        log.Error("settings file \"" + line.writeFile + "\" does not read back as written");
        return kExitFailed;
    }
    Print("settings file \"" + line.writeFile + "\" written: " + WouldForwardLine(written->bridge));
    return kExitDone;
}

int ListPorts(const ServiceLog& log)
{
    QStringList ports;
    try {
        EnumComPorts(ports);
    } catch (const std::exception& e) {
        log.Error(e.what());
        return kExitFailed;
    }
    if (ports.isEmpty())
        log.Info("no serial ports found");
    for (const QString& port : ports) {
        const std::string name = port.toStdString();
        const ComPortDetails details = DescribeComPort(name);
        std::string text = name;
        if (!details.stableName.empty())
            text += "  " + details.stableName;
        // libserialport names a port without a driver's description by its node.
        if (!details.description.empty() && name.substr(name.rfind('/') + 1) != details.description)
            text += "  (" + details.description + ")";
        Print(text);
    }
    return kExitDone;
}

}  // namespace

int RunService(const CommandLine& line, int argc, char** argv)
{
    PreferQtEventLoop();
    QCoreApplication qt(argc, argv);
    const ServiceLog log;
    Application().Title = "Brixel";
    switch (line.run) {
    case CommandLine::Run::Headless: return RunHeadless(line, log);
    case CommandLine::Run::CheckSettings: return CheckSettings(line, log);
    case CommandLine::Run::WriteSettings: return WriteSettings(line, log);
    case CommandLine::Run::ListPorts: return ListPorts(log);
    case CommandLine::Run::Window:
    case CommandLine::Run::Exit: break;
    }
    return kExitUsage;
}
