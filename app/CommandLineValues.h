#pragma once
// What a command line says: the run it asks for, the settings file and the bridge's options.
// The parser (CommandLine.h) fills it, and each row of the option table stores into it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/Packing.h"
#include "app/bridge/ReturnSource.h"

#include "serial/ComTypes.h"

// What the options say of the bridge's settings; each given one wins over the file's entry.
struct BridgeOptions {
    std::optional<std::string> port;          // --port PATH, as given (UTF-8)
    std::optional<TBaudRate> baudRate;        // --baud RATE: a rate of the list, or brCustom
    int customBaudRate = 0;                   // with brCustom: the rate in Bd
    std::optional<std::string> host;          // --to HOST:PORT
    std::optional<std::uint16_t> udpPort;     // 1..65000, with host
    bool broadcast = false;                   // --broadcast
    std::optional<int> sourcePort;            // --source-port: 0 for auto, else 1..65535
    std::optional<TPacking> packing;          // --packing line|gap=MS|nmea
    std::vector<TReturnSource> returnFrom;    // --return-from ADDR[/PREFIX]|any, each given
    bool Any() const { return port || baudRate || host || broadcast || sourcePort || packing || !returnFrom.empty(); }
};

struct CommandLine {
    enum class Run {
        Window,
        Headless,       // the bridge until SIGTERM
        CheckSettings,  // says what the bridge would do, or why it would refuse
        WriteSettings,  // writes writeFile in the window's format
        ListPorts,      // the serial ports present
        Exit,           // nothing to run: exitCode, out and err say all
    };
    Run run = Run::Window;
    // The program's name as its messages give it: "brixel" or "brixeld".
    std::string command = "brixel";
    // As given (relative to the current folder); empty: Brixel.xml beside the program, or,
    // when bridge options name the port and the target, no file at all.
    std::string settingsFile;
    BridgeOptions bridge;
    // With Run::WriteSettings, as given.
    std::string writeFile;
    // With Run::Exit: the code, and what goes to stdout and stderr first.
    int exitCode = 0;
    std::string out;
    std::string err;
};

// Whose command line: brixel's (the window, or --headless), or brixeld's (only the runs
// without a window, which need Qt Core alone).
enum class Program { Window, Service };
