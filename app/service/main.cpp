// brixeld: the headless run as a program of its own, linked against Qt Core alone, so that a
// machine without a display needs none of Qt's Gui or Widgets libraries (nor X11, GL).
#include "app/CommandLine.h"
#include "app/service/Headless.h"
#include "framework/TerminationSignals.h"

int main(int argc, char** argv)
{
    const CommandLine line = ParseCommandLine(argc, argv, Program::Service);
    if (line.run == CommandLine::Run::Exit) {
        WriteCommandLineOutput(line);
        return line.exitCode;
    }
    // Before any thread starts: the headless run reads the termination signals and SIGUSR1
    // (its status line) on the loop. The settings commands and the port list keep their default.
    if (line.run == CommandLine::Run::Headless)
        BlockTerminationSignals(true);
    return RunService(line, argc, argv);
}
