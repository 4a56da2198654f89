#pragma once
// What the desktop sees of the window: its icon and where it first appears.
#include <QIcon>

class QWidget;

// The installed icon "brixel" from the icon theme; the same picture built in when the
// program runs from its build folder or the theme lacks it.
QIcon BrixelIcon();

// How many instances were started before this one and still run (0 for the first); each
// later window appears that many steps down and to the right. Set once by the program.
void SetWindowCascade(int earlier);
// The offset a window gets for that.
QPoint CascadeOffset();

// Centres `window` on its screen, moved on by CascadeOffset, and kept on the screen.
void PlaceOnScreen(QWidget& window);
