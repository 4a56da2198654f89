#pragma once
// The program's command line, read before any application object exists.
#include <string>
#include <vector>

#include "app/CommandLineValues.h"

// argv[0] is the program. For the window, Qt's own options (-platform, -style, ...) are
// accepted and left for the application object; brixeld has no window and refuses them. An
// unknown option, a missing or malformed value, options that do not go together or any
// other argument give exit code 2.
CommandLine ParseCommandLine(const std::vector<std::string>& args, Program program = Program::Window);
CommandLine ParseCommandLine(int argc, const char* const* argv, Program program = Program::Window);

// Writes out and err of a Run::Exit result.
void WriteCommandLineOutput(const CommandLine& line);
