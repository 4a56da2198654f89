// The least a Qt Core program that a service manager starts holds in memory: a core
// application that tells it is ready and runs its loop, nothing else. The yardstick of
// the benchmark's --memory figures. Ends on SIGTERM (the signal's default).
#include <QCoreApplication>
#include <systemd/sd-daemon.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    sd_notify(0, "READY=1");
    return app.exec();
}
