// The program entry: application object, the main window, the loop.
#include <QApplication>
#include <exception>
#include <memory>

#include "app/Unit1.h"
#include "framework/Application.h"

int main(int argc, char** argv)
{
    // The serial and UDP modules have started by now (their static start-up code).
    QApplication qtApp(argc, argv);
    TApplication& app = Application();
    app.Initialize();
    app.MainFormOnTaskBar = true;
    app.Title = "Brixel";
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
    form->show();
    app.Run();
    return 0;
}
