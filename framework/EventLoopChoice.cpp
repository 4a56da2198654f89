#include "framework/EventLoopChoice.h"

#include <cstdlib>

void PreferQtEventLoop()
{
    // Not overwritten: a value the user set, even an empty one (glib), stands.
    setenv("QT_NO_GLIB", "1", 0);
}
