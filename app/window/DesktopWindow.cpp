#include "app/window/DesktopWindow.h"

#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace {
// About a title bar's height: each window's title stays visible beside the one before.
constexpr int CascadeStep = 30;
int cascade = 0;
}  // namespace

QIcon BrixelIcon() { return QIcon::fromTheme(QStringLiteral("brixel"), QIcon(QStringLiteral(":/brixel/brixel.svg"))); }

void SetWindowCascade(int earlier) { cascade = std::max(0, earlier); }

QPoint CascadeOffset() { return QPoint(cascade * CascadeStep, cascade * CascadeStep); }

void PlaceOnScreen(QWidget& window)
{
    QScreen* screen = window.screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QRect frame = window.frameGeometry();
    frame.moveCenter(area.center());
    // Where the cascade would run off the screen it starts again at the centre.
    const int room = std::min(area.right() - frame.right(), area.bottom() - frame.bottom());
    const int step = room > 0 ? CascadeOffset().x() % (room + 1) : 0;
    frame.translate(step, step);
    window.move(frame.topLeft());
}
