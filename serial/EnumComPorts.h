#pragma once
// The serial ports present, as device paths, sorted for the port selector.
#include <QStringList>
#include <string>
#include <vector>

// What the system knows of one port, so that a user can tell two adapters apart; empty
// texts and ids of -1 are unknown.
struct ComPortDetails {
    std::string description;
    std::string usbManufacturer;
    std::string usbProduct;
    std::string serialNumber;
    int usbVendorId = -1;
    int usbProductId = -1;
    // The name that survives replugging (/dev/serial/by-id/...), when the system gives one.
    std::string stableName;
};

// Where the port names come from; tests supply their own.
class ComPortSource {
public:
    virtual ~ComPortSource() = default;
    // Fills `names` in any order; 0 on success, else the platform's error code (errno).
    virtual int List(std::vector<std::string>& names) = 0;
    // What is known of `name` as of the last List; nothing unless the source knows more.
    virtual ComPortDetails Details(const std::string& name) { return (void)name, ComPortDetails{}; }
};

// Replaces `list` with the ports present, sorted ignoring letter case in the user's
// collation, character by character (COM10 before COM2), duplicates kept.
// Raises EComPort code 23 with the platform's code when the ports cannot be listed.
void EnumComPorts(QStringList& list);

// What the port source knows of `name`, as of the last EnumComPorts.
ComPortDetails DescribeComPort(const std::string& name);

// Installs `source` (nullptr: the system's, through libserialport); returns the previous one.
// Main thread only.
ComPortSource* SetComPortSource(ComPortSource* source);
