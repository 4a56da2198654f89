#pragma once
// The settings a run without the window uses: the file's, read strictly, with the command
// line's options over them; and the lines that tell them.
#include <stdexcept>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/bridge/BridgeSettings.h"

// The exit codes of the runs without a window.
enum ServiceExit : int {
    kExitDone = 0,
    kExitFailed = 1,   // failed while running
    kExitUsage = 2,
    kExitConfig = 78,  // settings that cannot be used (EX_CONFIG): starting again changes nothing
};

// Settings that cannot be used: the one line that says why, and the exit code.
class SettingsRefused : public std::runtime_error {
public:
    SettingsRefused(const std::string& line, int code) : std::runtime_error(line), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

struct ServiceSettings {
    BridgeSettings bridge;
    // The file read; empty when the options alone give the settings.
    std::string file;
    // The options that count: the command line's over those of the file's environment file.
    BridgeOptions options;
    // The file's entries that options override, as "--port overrides cp_Port".
    std::vector<std::string> overrides;
};

// The file (--settings FILE; else, unless --port and --to are given, Brixel.xml beside the
// program), strictly checked but for the entries options override, with the options over
// it. Throws SettingsRefused (kExitConfig) naming the file, the entry, what it holds and the
// form expected. The target is not looked at: see RefuseUnreachable.
// The options of BRIXEL_OPTIONS in the file's environment file (EnvironmentFileOf) count
// too, under the command line's; an option there that the command line would refuse, or one
// that is no bridge option, throws SettingsRefused (kExitUsage).
ServiceSettings ComposeSettings(const CommandLine& line);

// What of `settings` the settings file has no entry for, as the options that give it: a
// --baud outside the list, --source-port, --packing, each --return-from. Empty when the
// file holds it all.
std::vector<std::string> UnstoredOptions(const BridgeSettings& settings);

// Whether `envFile` assigns BRIXEL_OPTIONS; false too when it cannot be read.
bool SetsBridgeOptions(const std::string& envFile);

// Throws SettingsRefused (kExitConfig) when the port's path names something no serial port
// can be: a path longer than the system takes, a folder, a file, a device that is no
// terminal. A path with nothing there is no problem: the bridge waits for it.
void RefuseUnusablePort(const ServiceSettings& settings);

// Throws SettingsRefused (kExitConfig) when the bridge would refuse the target before
// opening anything. A name the name servers did not answer for (no network yet, a time-out)
// is refused too, but not at a start, which waits for it: then the problem is returned.
std::string RefuseUnreachable(const ServiceSettings& settings, bool atStart);

// "would forward /dev/ttyUSB0 at 4800 Bd to 10.0.0.2:5000 from port 5000"; a target on this
// machine is sent to "from a port the system picks (the target is on this machine)".
std::string WouldForwardLine(const BridgeSettings& settings);

// The overrides in one clause: "--port overrides cp_Port, --to overrides remotehost_Text and
// RemotePort_Value"; empty when there are none.
std::string OverridesText(const ServiceSettings& settings);
