#pragma once
// The bridge without a window: `brixel --headless [--settings FILE]`.
#include <string>

// Runs the bridge from the settings file (empty: Brixel.xml beside the program) under a
// QCoreApplication until SIGTERM or SIGINT; the process's exit code.
int RunHeadless(const std::string& settingsFile, int argc, char** argv);
