#pragma once
// The serial ports present, as device paths, sorted for the port selector.
#include <QStringList>
#include <string>
#include <vector>

// Where the port names come from; tests supply their own.
class ComPortSource {
public:
    virtual ~ComPortSource() = default;
    // Fills `names` in any order; 0 on success, else the platform's error code (errno).
    virtual int List(std::vector<std::string>& names) = 0;
};

// Replaces `list` with the ports present, sorted ignoring letter case in the user's
// collation, character by character (COM10 before COM2), duplicates kept.
// Raises EComPort code 23 with the platform's code when the ports cannot be listed.
void EnumComPorts(QStringList& list);

// Installs `source` (nullptr: the system's, through libserialport); returns the previous one.
// Main thread only.
ComPortSource* SetComPortSource(ComPortSource* source);
