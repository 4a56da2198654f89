// The program entry: application object, the main window, the loop.
#include <QApplication>
#include <exception>
#include <memory>

#include "app/DesktopWindow.h"
#include "app/Unit1.h"
#include "framework/Application.h"
#include "framework/GuiStart.h"
#include "framework/InstanceSlot.h"
#include "framework/TerminationSignals.h"

int main(int argc, char** argv)
{
    // The serial and UDP modules have started by now (their static start-up code).
    const std::unique_ptr<QApplication> qtApp = StartGui(argc, argv, "Brixel");
    QApplication::setWindowIcon(BrixelIcon());
    // Held while the program runs: a later instance's window steps aside from this one's.
    const TInstanceSlot instance("brixel-window", 16);
    SetWindowCascade(instance.Index());
    TApplication& app = Application();
    app.Initialize();
    app.MainFormOnTaskBar = true;
    app.Title = "Brixel";
    // Caught from here on; until the loop runs they wait, after it they are dropped, so
    // nothing cuts short the final save.
    TTerminationSignals terminations;
    std::unique_ptr<TForm1> form;
    try {
        form = std::make_unique<TForm1>();
    } catch (const std::exception& e) {
        ShowFatalError(e.what());
        return 1;
    } catch (...) {
        ShowFatalError("Unknown exception");
        return 1;
    }
    // Log-out, shutdown, a closed terminal, Ctrl+C: closed as "Beenden" closes, and the
    // loop ends even under an open message box.
    terminations.SetHandler([window = form.get()](int) {
        if (window->close())
            QCoreApplication::exit(0);
    });
    form->show();
    app.Run();
    terminations.SetHandler(nullptr);
    return 0;
}
