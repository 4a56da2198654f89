#include "app/window/CaretRest.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace {

// A negative flash time gives the caret back to the platform's own setting.
constexpr int kPlatformFlashTime = -1;

bool IsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

}  // namespace

TCaretRest::TCaretRest(QObject* parent, std::chrono::milliseconds delay) : QObject(parent)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::CoarseTimer);
    timer_.setInterval(delay);
    connect(&timer_, &QTimer::timeout, this, [this] { Rest(); });
    QCoreApplication::instance()->installEventFilter(this);
    timer_.start();
}

TCaretRest::~TCaretRest()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;  // the style hints went with the application
    app->removeEventFilter(this);
    if (resting_)
        QGuiApplication::styleHints()->setCursorFlashTime(kPlatformFlashTime);
}

bool TCaretRest::eventFilter(QObject* watched, QEvent* event)
{
    if (IsInput(event->type()))
        Wake();
    return QObject::eventFilter(watched, event);
}

void TCaretRest::Rest()
{
    resting_ = true;
    // A flash time of 0 keeps every caret shown and still, and stops their blink timers.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

void TCaretRest::Wake()
{
    // Restarted with every input: the timer is due only after the last one.
    timer_.start();
    if (!resting_)
        return;
    resting_ = false;
    QGuiApplication::styleHints()->setCursorFlashTime(kPlatformFlashTime);
}
