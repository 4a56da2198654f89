#include "tests/support/Wait.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeout);
    // Look at the condition after every batch of events, sleeping in between.
    while (deadline.isActive() && !done()) {
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        // A round delivers the calls posted before it, then sleeps: one posted meanwhile woke
        // it but would run only in the next round, after the next wake-up.
        if (!done())
            QCoreApplication::sendPostedEvents();
    }
    return done();
}

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
