#pragma once
// The bridge without a window: `brixel --headless [--settings FILE]`.
#include <QString>

// Runs the bridge from the settings file (empty: Brixel.xml beside the program) under a
// QCoreApplication until SIGTERM or SIGINT; the process's exit code. Every settings storage
// made from here on already uses that file (TJvAppXMLFileStorage::SetExplicitFile).
int RunHeadless(const QString& settingsFile, int argc, char** argv);
