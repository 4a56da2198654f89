// The program entry: the command line, then the application object, the main window, the loop.
#include <QApplication>
#include <exception>
#include <memory>

#include "app/CommandLine.h"
#include "app/window/DesktopWindow.h"
#include "app/service/Headless.h"
#include "app/window/Unit1.h"
#include "framework/Application.h"
#include "framework/GuiStart.h"
#include "framework/InstanceSlot.h"
#include "framework/ServiceNotify.h"
#include "framework/TerminationSignals.h"
#include "framework/FileSystem.h"
#include "storage/SettingsLocation.h"

int main(int argc, char** argv)
{
    // Before any application object: --help, --version, --headless and the settings
    // commands need no display.
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.run == CommandLine::Run::Exit) {
        WriteCommandLineOutput(line);
        return line.exitCode;
    }
    // Before any thread starts: the runs that catch the termination signals read them on the
    // loop. The settings commands and the port list keep their default.
    // Only the headless run reads SIGUSR1 (its status line); the window leaves it alone.
    if (line.run == CommandLine::Run::Window || line.run == CommandLine::Run::Headless)
        BlockTerminationSignals(line.run == CommandLine::Run::Headless);
    if (line.run != CommandLine::Run::Window)
        return RunService(line, argc, argv);

    const std::unique_ptr<QApplication> qtApp = StartGui(argc, argv, "Brixel");
    QApplication::setWindowIcon(BrixelIcon());
    // Held while the program runs: a later instance's window steps aside from this one's.
    const TInstanceSlot instance("brixel-window", 16);
    SetWindowCascade(instance.Index());
    TApplication& app = Application();
    app.Initialize();
    app.MainFormOnTaskBar = true;
    app.Title = "Brixel";
    // Under a service manager that asks: up once the window shows, stopping at a signal.
    ServiceNotify notify;
    // Log-out, shutdown, a closed terminal, Ctrl+C: caught from here on, and handled whenever
    // a loop runs. The window is closed as "Beenden" closes, and the loop ends even under an
    // open message box; a box shown while the window is made ends with its loop.
    TTerminationSignals terminations;
    TForm1* window = nullptr;
    bool ended = false;
    terminations.SetHandler([&](int) {
        notify.Stopping();
        // Nobody is there to click a box away: what fails from here on is a line on stderr.
        Application().SetErrorBox(nullptr);
        TApplication::SetDefaultErrorBox(nullptr);
        ended = true;
        if (!window)
            QCoreApplication::exit(1);
        else if (window->close())
            QCoreApplication::exit(0);
    });
    std::unique_ptr<TForm1> form;
    try {
        form = std::make_unique<TForm1>(nullptr, WindowSettingsLocation(line.settingsFile, ProgramFolder(), BRIXEL_INSTALLED_FOLDER),
                                        line.settingsFile);
    } catch (const std::exception& e) {
        ShowFatalError(e.what());
        return 1;
    } catch (...) {
        ShowFatalError("Unknown exception");
        return 1;
    }
    window = form.get();
    // Ended while a box of the start was open: closed and saved as at any signal.
    if (ended) {
        form->close();
        return 0;
    }
    form->show();
    notify.Ready();
    app.Run();
    terminations.SetHandler(nullptr);
    return 0;
}
