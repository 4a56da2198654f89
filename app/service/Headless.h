#pragma once
// The runs without a window: `brixeld ...`, `brixel --headless ...`, and the settings
// commands both programs take (--check-settings, --write-settings, --list-ports).
#include "app/CommandLine.h"

// Runs what `line` asks for (any Run but Window and Exit) under a QCoreApplication; the
// bridge until SIGTERM or SIGINT. The process's exit code (ServiceExit).
int RunService(const CommandLine& line, int argc, char** argv);
