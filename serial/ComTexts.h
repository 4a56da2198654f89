#pragma once
// The texts in which the port's settings are shown and parsed; fixed, never translated.
#include <string>
#include <string_view>

#include "serial/ComTypes.h"

// The table text of a value.
std::string BaudRateToStr(TBaudRate value);
std::string StopBitsToStr(TStopBits value);
std::string DataBitsToStr(TDataBits value);
std::string ParityToStr(TParityBits value);
std::string FlowControlToStr(TFlowControl value);

// The first value whose text equals `text` ignoring ASCII letter case, else the table's
// default: br9600, sbOneStopBit, dbEight, prNone, fcCustom.
TBaudRate StrToBaudRate(std::string_view text);
TStopBits StrToStopBits(std::string_view text);
TDataBits StrToDataBits(std::string_view text);
TParityBits StrToParity(std::string_view text);
TFlowControl StrToFlowControl(std::string_view text);
