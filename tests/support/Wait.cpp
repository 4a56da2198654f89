#include "tests/support/Wait.h"

#include <sys/resource.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The loop is about to sleep: the events just run may have met the condition. Only our
    // own loop's level counts, so that a loop nested in a handler does not end this one.
    QThread* const thread = QThread::currentThread();
    const int level = thread->loopLevel() + 1;
    QObject::connect(QAbstractEventDispatcher::instance(thread), &QAbstractEventDispatcher::aboutToBlock, &loop,
        [&] {
            if (thread->loopLevel() == level && done())
                loop.quit();
        });
    deadline.start(timeout);
    loop.exec();
    return done();
}

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
