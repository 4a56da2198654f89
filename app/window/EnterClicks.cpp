#include "app/window/EnterClicks.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QObject>

namespace {
// Lives as a child of its button, so it goes with it.
class EnterClicks final : public QObject {
public:
    explicit EnterClicks(QAbstractButton* button) : QObject(button), button_(button) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != button_ || event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // Space clicks once on release; a held Return must not click again and again.
        if (!key->isAutoRepeat())
            button_->click();
        return true;
    }

private:
    QAbstractButton* button_;
};
}  // namespace

void ClickOnEnter(QAbstractButton* button) { button->installEventFilter(new EnterClicks(button)); }
