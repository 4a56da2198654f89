#pragma once
// What the device control block is built from: the port's settings, without a device. The
// block itself is built in ControlBlock_p.h, which brings the device layer's types.
#include <cstdint>

#include "serial/ComSettings.h"
#include "serial/ComTypes.h"

// Everything the control block is built from.
struct TControlBlockSettings {
    TBaudRate baudRate = br9600;
    int customBaudRate = 9600;  // used while baudRate is brCustom
    TDataBits dataBits = dbEight;
    TStopBits stopBits = sbOneStopBit;
    bool discardNull = false;
    char eventChar = 0;
    int inputSize = 1024;  // the input queue size: XON and XOFF limits
    TComParity parity;
    TComFlowControl flowControl;
};

// The device value of a rate; brCustom gives `custom`.
std::uint32_t BaudRateValue(TBaudRate rate, int custom);
