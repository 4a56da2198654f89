// brixeld: the headless run as a program of its own, linked against Qt Core alone, so that a
// machine without a display needs none of Qt's Gui or Widgets libraries (nor X11, GL).
#include "app/CommandLine.h"
#include "app/service/Headless.h"

int main(int argc, char** argv)
{
    const CommandLine line = ParseCommandLine(argc, argv, Program::Service);
    if (line.run == CommandLine::Run::Exit) {
        WriteCommandLineOutput(line);
        return line.exitCode;
    }
    return RunService(line, argc, argv);
}
