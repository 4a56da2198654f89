#pragma once
// Which of Qt's event loops the program runs on.

// Picks Qt's own loop over the glib one unless the user set QT_NO_GLIB: a chunk from the
// serial line costs a wake-up of the loop, and glib's costs more CPU and latency per wake-up.
// Call before the application object is made.
void PreferQtEventLoop();
