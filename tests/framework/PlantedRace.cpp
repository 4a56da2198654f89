// Built only under ThreadSanitizer: a race planted in a handler run from the loop, which the
// suite expects to see reported. The suppressions must leave such a handler visible.
#include <QCoreApplication>
#include <QTimer>

#include <thread>

#include "framework/Inbox.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int counter = 0;  // shared by both threads with nothing between them: the planted race
    std::thread worker([&] {
        framework::detail::Inbox::Main().Post([&] {
            ++counter;
            app.quit();
        });
        ++counter;
    });
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);  // bound, should the post be lost
    app.exec();
    worker.join();
    return counter == 2 ? 0 : 1;
}
