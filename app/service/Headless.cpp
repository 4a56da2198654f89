#include "app/service/Headless.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "app/service/EnvFile.h"
#include "app/service/ServiceHints.h"
#include "app/service/ServiceSettings.h"
#include "framework/Application.h"
#include "framework/EventLoopChoice.h"
#include "framework/FileSystem.h"
#include "framework/ServiceLog.h"
#include "framework/ServiceNotify.h"
#include "framework/TerminationSignals.h"
#include "serial/ComPathWatch.h"
#include "serial/EnumComPorts.h"
#include "udp/NetworkChanges.h"
#include "udp/UdpSockUtil.h"

namespace {

// The message and, where there is one, what to do about it, on one line.
std::string WithHint(const std::string& text, const std::string& hint) { return hint.empty() ? text : text + "; " + hint; }

// What the window shows in a box is a line here: its message, then its hint.
TApplication::ErrorBox LogBox(const ServiceLog& log)
{
    return [&log](const std::string&, const std::string& text, const std::string& hint) { log.Error(WithHint(text, hint)); };
}

// Started by the system's service manager: the user's own manager sets MANAGERPID too, and a
// user unit runs with the user's groups.
bool UnderSystemUnit() { return qEnvironmentVariableIsSet("INVOCATION_ID") && !qEnvironmentVariableIsSet("MANAGERPID"); }

// The port's errors that a wait for the device may follow at once.
bool OpenError(BridgeError::Kind kind)
{
    return kind == BridgeError::Kind::PortAbsent || kind == BridgeError::Kind::PortRefused ||
           kind == BridgeError::Kind::PortBusy;
}

// A name that was not answered is looked up again after these waits, doubled each time.
constexpr int kFirstLookupDelayMs = 1000;
constexpr int kLongestLookupDelayMs = 60000;

// The name server did not answer, or could not be asked: the name may resolve later.
bool LookupUnanswered(const BridgeError& e)
{
    return e.kind == BridgeError::Kind::Target && e.api == "GetHostByName" && LookupMayPass(e.code);
}

// How a run ends after `e` left the bridge off: settings only the admin can change (a target
// refused, a UDP port another program holds or that may not be bound) are not restarted.
int ExitCodeOf(const BridgeError& e)
{
    if (e.kind == BridgeError::Kind::Target || (e.kind == BridgeError::Kind::Udp && e.api == "Bind"))
        return kExitConfig;
    return kExitFailed;
}

// The settings, strictly checked; else nothing, once the line that says why (and `after` it) is
// logged, with its exit code in `code`. At a start, a name not answered yet passes: the run
// waits for it.
std::optional<ServiceSettings> Checked(const CommandLine& line, const ServiceLog& log, int& code, bool atStart = false,
                                       const std::string& after = {})
{
    try {
        ServiceSettings settings = ComposeSettings(line);
        RefuseUnusablePort(settings);
        RefuseUnreachable(settings, atStart);
        return settings;
    } catch (const SettingsRefused& e) {
        log.Error(e.what() + after);
        code = e.Code();
    }
    return std::nullopt;
}

class HeadlessRun {
public:
    // `end` ends the run with an exit code, from the loop.
    HeadlessRun(const ServiceLog& log, ServiceNotify& notify, const CommandLine& line, ServiceSettings settings,
                std::function<void(int)> end)
        : log_(log), notify_(notify), line_(line), settings_(std::move(settings)), end_(std::move(end))
    {
        nameTimer_.setSingleShot(true);
        QObject::connect(&nameTimer_, &QTimer::timeout, &context_, [this] { LookUpAgain(); });
        bridge_ = new TBridge(&root_);
        bridge_->SetOnEvent([this](TBridge::Event event, const std::string& detail) { OnEvent(event, detail); });
        bridge_->SetOnError([this](const BridgeError& e) { OnError(e); });
        // Errors of the framework's own handlers, if any, are worded as the bridge's are: the
        // hint is asked for right before the box, which then says the service's line.
        Application().SetErrorHint([this](const std::exception& e) {
            const BridgeError error = BridgeErrorOf(e);
            worded_ = ServiceErrorLine(error, Context(DevicePath())).text;
            return ServiceHint(error, Context(DevicePath()));
        });
        Application().SetErrorBox([this](const std::string&, const std::string& text, const std::string& hint) {
            log_.Error(worded_.empty() ? WithHint(text, hint) : worded_);
            worded_.clear();
        });
    }
    ~HeadlessRun()
    {
        // A lookup cannot be called off: its answer is awaited, and its queued call goes with context_.
        if (lookup_.joinable())
            lookup_.join();
        bridge_->SwitchOff();
        Application().SetErrorHint(nullptr);
        Application().SetErrorBox(LogBox(log_));
    }

    // Switches the bridge on, or waits for a name the name servers did not answer; false
    // (logged) when it cannot run, with the exit code in FailureCode().
    bool Start()
    {
        if (!settings_.overrides.empty())
            log_.Info("settings from \"" + settings_.file + "\" (" + OverridesText(settings_) + ")");
        return SwitchOnOrAwaitName();
    }

    int FailureCode() const { return failure_; }

    // Asked before each keep-alive: false once the forwarding thread has been stuck for `limit`.
    bool Alive(std::chrono::microseconds limit)
    {
        const auto stalled = bridge_->Stalled();
        if (stalled < limit) {
            stuckLogged_ = false;
            return true;
        }
        if (!stuckLogged_)
            log_.Error("the forwarding thread has been stuck for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()) +
                       " ms: no more keep-alives, so that the service manager ends the run");
        stuckLogged_ = true;
        return false;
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
        int refusedCode = 0;  // the run goes on as it is
        const std::optional<ServiceSettings> checked =
            Checked(line_, log_, refusedCode, false, " (going on with the settings read before)");
        if (!checked) {
            notify_.Ready(Status());
            return true;
        }
        const ServiceSettings& fresh = *checked;
        const std::string overrides = OverridesText(fresh);
        const std::string clause = overrides.empty() ? "" : " (" + overrides + ")";
        if (!nameWait_.empty()) {
            // Off while the name was awaited: switched on with the file as it is now.
            log_.Info("settings read again, switching on" + clause);
            settings_ = fresh;
            EndNameWait();
            const bool on = SwitchOnOrAwaitName();
            if (on)
                notify_.Ready(Status());
            return on;
        }
        if (fresh.bridge == bridge_->Settings()) {
            log_.Info("settings read again, nothing changed" + clause);
            notify_.Ready(Status());
            return true;
        }
        log_.Info("settings read again, switching over" + clause);
        settings_ = fresh;
        unanswered_.reset();
        bool on = RunSwitch([&] { return bridge_->Apply(fresh.bridge); });
        // The name answered for the check but not for the switch: awaited as at a start.
        if (!on && unanswered_)
            on = SwitchOnOrAwaitName();
        if (on)
            notify_.Ready(Status());
        return on;
    }

    // SIGTERM, SIGINT.
    void Stop()
    {
        notify_.Stopping();
        EndNameWait();
        bridge_->SwitchOff();
    }

    // The state, and the run's counts once anything went out, was dropped, or came back.
    std::string Status() const
    {
        if (!nameWait_.empty())
            return "waiting for an answer for the name " + settings_.bridge.host + " (" + nameWait_ + ")";
        const TTraffic::Counts counts = bridge_->Traffic();
        std::string line = bridge_->StatusLine();
        // While sends fail, first that they do: "forwarding" alone would not be true.
        if (const std::string failing = FailingLine(counts); !failing.empty() && bridge_->On())
            line += " \u00b7 " + failing;
        if (counts.datagrams == 0 && counts.dropped == 0 && counts.returnedBytes == 0 && counts.refused == 0)
            return line;
        return line + " \u00b7 " + TrafficLine(counts);
    }

private:
    // Switches on; a name the name servers did not answer is waited for instead: logged once at
    // warning, looked up again when the network changes and on a timer that backs off to a minute.
    bool SwitchOnOrAwaitName()
    {
        unanswered_.reset();
        const bool on = RunSwitch([&] { return bridge_->SwitchOn(settings_.bridge); });
        if (on || !unanswered_) {
            EndNameWait();
            return on;
        }
        if (nameWait_.empty()) {
            log_.Warning("no answer for the target's name, waiting for it: " + unanswered_->text +
                         "; looked up again when the network changes, and at least once a minute");
            if (!network_)
                network_ = std::make_unique<TNetworkChanges>([this] { NetworkChanged(); });
            nameDelayMs_ = kFirstLookupDelayMs;
        } else {
            nameDelayMs_ = std::min(nameDelayMs_ * 2, kLongestLookupDelayMs);
        }
        nameWait_ = unanswered_->text;
        nameTimer_.start(nameDelayMs_);
        notify_.Status(Status());
        return true;
    }

    void EndNameWait()
    {
        nameWait_.clear();
        nameTimer_.stop();
        network_.reset();
    }

    void NetworkChanged()
    {
        if (nameWait_.empty())
            return;
        nameTimer_.stop();
        LookUpAgain();
    }

    // Off the loop: a lookup may take the resolver's whole time-out, and the loop keeps the
    // service's keep-alives going meanwhile. Once answered, the switch-on looks it up itself.
    void LookUpAgain()
    {
        if (nameWait_.empty())
            return;
        if (lookup_.joinable()) {
            againAfterLookup_ = true;
            return;
        }
        againAfterLookup_ = false;
        const std::string host = settings_.bridge.host;
        lookup_ = std::thread([this, host] {
            int failure = 0;
            const bool found = !LookUpIPv4(host, &failure).empty();
            QMetaObject::invokeMethod(&context_, [this, found, failure] { LookedUp(found, failure); },
                                      Qt::QueuedConnection);
        });
    }

    void LookedUp(bool found, int failure)
    {
        lookup_.join();
        if (nameWait_.empty())
            return;
        if (!found && LookupMayPass(failure)) {
            if (againAfterLookup_) {
                LookUpAgain();
            } else if (!nameTimer_.isActive()) {
                nameDelayMs_ = std::min(nameDelayMs_ * 2, kLongestLookupDelayMs);
                nameTimer_.start(nameDelayMs_);
            }
            return;
        }
        // Answered: forwarding, or the name server's "no such name", which ends the run.
        nameTimer_.stop();
        if (SwitchOnOrAwaitName())
            notify_.Status(Status());
        else
            end_(failure_);
    }

    // Runs a switch of the bridge: an open error it reports is deferred until the wait it
    // starts is reported, so that both are one line.
    template <class F>
    bool RunSwitch(F switchOver)
    {
        failure_ = kExitFailed;
        switching_ = true;
        const bool on = switchOver();
        switching_ = false;
        LogDeferredOpenError();
        return on;
    }

    // `waitingAt`: the path of the wait the error led to, said on the same line.
    void LogDeferredOpenError(const std::string& waitingAt = {})
    {
        if (deferredOpenError_) {
            const BridgeError e = std::move(*deferredOpenError_);
            deferredOpenError_.reset();
            LogError(e, waitingAt);
        }
    }

    void OnEvent(TBridge::Event event, const std::string& detail)
    {
        // Counts are for systemctl status, never a journal line.
        if (event == TBridge::Event::Traffic) {
            notify_.Status(Status());
            return;
        }
        if (event == TBridge::Event::Waiting && deferredOpenError_) {
            LogDeferredOpenError(detail);
        } else {
            LogDeferredOpenError();
            LogEvent(event, detail);
        }
        notify_.Status(Status());
    }

    void LogEvent(TBridge::Event event, const std::string& detail)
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

    void OnError(const BridgeError& e)
    {
        if (switching_ && LookupUnanswered(e)) {
            unanswered_ = e;  // logged as the wait that follows
            return;
        }
        if (switching_)
            failure_ = ExitCodeOf(e);
        if (switching_ && OpenError(e.kind)) {
            LogDeferredOpenError();
            deferredOpenError_ = e;
            return;
        }
        LogDeferredOpenError();
        LogError(e);
    }

    // One line for the error; `waitingAt` is the path waited at when a wait follows it.
    void LogError(const BridgeError& e, const std::string& waitingAt = {})
    {
        const bool waiting = !waitingAt.empty();
        const ServiceLine line = ServiceErrorLine(e, Context(waiting ? waitingAt : DevicePath()), waiting);
        if (line.warning)
            log_.Warning(line.text);
        else
            log_.Error(line.text);
    }

    std::string DevicePath() const
    {
        return bridge_->WaitingPath().empty() ? ComPortDevicePath(bridge_->Settings().port) : bridge_->WaitingPath();
    }

    ServiceContext Context(const std::string& path) const
    {
        return {path, bridge_->SourcePort(), UnderSystemUnit()};
    }

    const ServiceLog& log_;
    ServiceNotify& notify_;
    const CommandLine& line_;
    ServiceSettings settings_;
    TComponent root_{nullptr};
    TBridge* bridge_ = nullptr;
    bool switching_ = false;
    std::optional<BridgeError> deferredOpenError_;  // of the switch under way, until its wait is reported
    std::function<void(int)> end_;
    int failure_ = kExitFailed;  // the exit code for the last switch that left the bridge off
    bool stuckLogged_ = false;
    std::string worded_;  // the line for the error whose box comes next

    // The wait for a name: the lookup's problem while it lasts, else empty.
    QObject context_;  // the loop's calls to this run
    std::string nameWait_;
    std::optional<BridgeError> unanswered_;  // of the switch-on under way
    QTimer nameTimer_;
    int nameDelayMs_ = kFirstLookupDelayMs;
    std::unique_ptr<TNetworkChanges> network_;
    std::thread lookup_;
    bool againAfterLookup_ = false;  // the network changed while a lookup was under way
};

int RunHeadless(const CommandLine& line, const ServiceLog& log)
{
    TApplication& app = Application();
    app.SetErrorBox(LogBox(log));
    TTerminationSignals terminations(true);  // SIGUSR1 too

    int refusedCode = kExitConfig;
    std::optional<ServiceSettings> settings = Checked(line, log, refusedCode, true);
    if (!settings) {
        app.SetErrorBox(nullptr);
        return refusedCode;
    }
    ServiceNotify notify;
    int code = kExitDone;
    {
        const auto end = [&code](int failure) {
            code = failure;
            QCoreApplication::exit(failure);
        };
        HeadlessRun run(log, notify, line, std::move(*settings), end);
        if (!run.Start()) {
            app.SetErrorBox(nullptr);
            return run.FailureCode();
        }
        notify.SetKeepAliveCheck([&] { return run.Alive(notify.KeepAliveInterval()); });
        // On: the port open and the socket bound, or the device or the name awaited.
        notify.Ready(run.Status());
        terminations.SetHandler([&](int signal) {
            // For machines without systemd: what STATUS= says, in the journal.
            if (signal == SIGUSR1) {
                log.Info("status: " + run.Status());
                return;
            }
            if (signal == SIGHUP) {
                if (!run.Reload())
                    end(run.FailureCode());
                return;
            }
            run.Stop();
            QCoreApplication::exit(kExitDone);
        });
        QCoreApplication::exec();
        terminations.SetHandler(nullptr);
        notify.SetKeepAliveCheck(nullptr);
    }
    app.SetErrorBox(nullptr);
    return code;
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
    // What the settings file has no entry for goes to its environment file, which every start
    // and reload read too. Without such options, options left there from before would run a
    // bridge other than the one this command line says: the file goes.
    const std::string envFile = EnvironmentFileOf(line.writeFile);
    const std::vector<std::string> unstored = UnstoredOptions(s);
    const std::string assignment = unstored.empty() ? "" : AssignmentLine("BRIXEL_OPTIONS", JoinedWords(unstored));
    const bool removeEnv = unstored.empty() && SetsBridgeOptions(envFile);
    // Refused before the settings file changes, so that neither file is written.
    if (!assignment.empty() && !MayWriteFile(envFile)) {
        log.Error("cannot write environment file \"" + envFile + "\": " +
                  (IsReadOnlyFile(envFile) ? "read-only (no write permission bit)" : "Permission denied"));
        return kExitFailed;
    }
    // The file keeps a rate of the list; the environment file's --baud stands in for it.
    BridgeSettings stored = s;
    if (stored.baudRate == brCustom)
        stored.baudRate = BridgeSettings().baudRate;
    std::string why;
    if (!WriteBridgeSettings(stored, line.writeFile, why, true)) {
        log.Error("cannot write settings file \"" + line.writeFile + "\": " + why);
        return kExitFailed;
    }
    if (!assignment.empty() &&
        !ReplaceFileContents(envFile,
                             "# Written by --write-settings: the bridge's options that " +
                                 line.writeFile.substr(line.writeFile.rfind('/') + 1) + " cannot hold.\n" + assignment + "\n",
                             why)) {
        log.Error("cannot write environment file \"" + envFile + "\": " + why);
        return kExitFailed;
    }
    if (removeEnv && !RemoveFile(envFile, why)) {
        log.Error("cannot remove environment file \"" + envFile + "\": " + why);
        return kExitFailed;
    }
    // What a service will make of the files written, read back as it reads them.
    CommandLine reread = line;
    reread.run = CommandLine::Run::CheckSettings;
    reread.settingsFile = line.writeFile;
    reread.bridge = {};
    const auto written = Checked(reread, log, code);
    if (!written)
        return code;
    if (!(written->bridge == s)) {
        log.Error("settings file \"" + line.writeFile + "\" does not read back as written");
        return kExitFailed;
    }
    Print("settings file \"" + line.writeFile + "\" written: " + WouldForwardLine(written->bridge));
    if (!assignment.empty())
        Print("environment file \"" + envFile + "\" written: " + assignment);
    if (removeEnv)
        Print("environment file \"" + envFile + "\" removed: its BRIXEL_OPTIONS would have overridden these settings");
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
