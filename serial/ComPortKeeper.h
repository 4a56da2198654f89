#pragma once
// TComPortKeeper: the owner of a port that keeps the port's name and rate itself, because it
// must know when the port closes and reopens (a bridge forwarding from it). A selector bound to
// a port whose owner is one asks the owner for the user's choice instead of writing it through
// the port's setter; for any other port it writes through the setter.
#include <string>

#include "serial/ComTypes.h"

class TComPortKeeper {
public:
    // Each carries out the choice at once and raises what the port's setter would raise: on
    // an open port another name closes and reopens it, a new rate is set on the device.
    virtual void ChoosePort(const std::string& name) = 0;
    virtual void ChooseBaudRate(TBaudRate rate) = 0;

protected:
    ~TComPortKeeper() = default;
};
