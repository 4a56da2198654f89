#include "app/bridge/BridgeError.h"

#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

BridgeError BridgeErrorOf(const std::exception& error)
{
    BridgeError told;
    told.text = error.what();
    if (const auto* port = dynamic_cast<const EComPort*>(&error)) {
        told.code = port->WinErrorCode();
        switch (port->Failure()) {
        case TComFailure::Absent: told.kind = BridgeError::Kind::PortAbsent; break;
        case TComFailure::Busy: told.kind = BridgeError::Kind::PortBusy; break;
        case TComFailure::Refused: told.kind = BridgeError::Kind::PortRefused; break;
        case TComFailure::NotTerminal:
        case TComFailure::BadPath: told.kind = BridgeError::Kind::PortUnusable; break;
        case TComFailure::Other: break;
        }
    } else if (const auto* socket = dynamic_cast<const EUSUError*>(&error)) {
        told.kind = BridgeError::Kind::Udp;
        told.code = socket->Code();
        told.api = socket->ApiName();
    }
    return told;
}
