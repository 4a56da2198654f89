#pragma once
// The program's command line, read before any application object exists.
#include <string>
#include <vector>

struct CommandLine {
    enum class Run { Window, Headless, Exit };
    Run run = Run::Window;
    // As given (relative to the current folder); empty: Brixel.xml beside the program.
    std::string settingsFile;
    // With Run::Exit: the code, and what goes to stdout and stderr first.
    int exitCode = 0;
    std::string out;
    std::string err;
};

// Whose command line: brixel's (the window, or --headless), or brixeld's (only the headless
// run, which needs Qt Core alone).
enum class Program { Window, Service };

// argv[0] is the program. For the window, Qt's own options (-platform, -style, ...) are
// accepted and left for the application object; brixeld has no window and refuses them. An
// unknown option, a missing value or any other argument gives exit code 2.
CommandLine ParseCommandLine(const std::vector<std::string>& args, Program program = Program::Window);
CommandLine ParseCommandLine(int argc, const char* const* argv, Program program = Program::Window);

// Writes out and err of a Run::Exit result.
void WriteCommandLineOutput(const CommandLine& line);
