#include "app/bridge/ErrorHints.h"

#include "serial/EComPort.h"
#include "serial/ComPathWatch.h"
#include "udp/UdpSockUtil.h"

namespace {
// What a refused open means to the user.
std::string OpenHint(TComFailure failure, const std::string& device)
{
    switch (failure) {
    case TComFailure::Refused:
        return "Kein Zugriff auf " + device + ". Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden.";
    case TComFailure::Absent: return "Das Gerät " + device + " gibt es nicht. Bitte einen Port aus der Liste wählen.";
    case TComFailure::Busy:
        return device + " ist von einem anderen Programm belegt. Abhilfe: das Programm beenden; welches es ist, zeigt fuser -v " +
               device + ".";
    case TComFailure::NotTerminal: return device + " ist kein serieller Port. Bitte einen Port aus der Liste wählen.";
    case TComFailure::BadPath: return "Der Pfad ist zu lang. Bitte einen Port aus der Liste wählen.";
    case TComFailure::Other: return {};
    }
    return {};
}

// What a socket error means to the user, from its code and the call that failed.
std::string SocketHint(const EUSUError& error, int udpPort, bool broadcast)
{
    const std::string port = std::to_string(udpPort);
    switch (error.Code()) {
    case udp::WSAEADDRINUSE:
        // Only binding takes the port; the same code elsewhere says nothing about it.
        if (error.ApiName() != "Bind")
            return {};
        return "Der UDP-Port " + port + " ist von einem anderen Programm belegt. Abhilfe: das Programm beenden " +
               "(ss -ulpn 'sport = :" + port + "' zeigt es) oder einen anderen UDP-Port wählen.";
    case udp::WSAEADDRNOTAVAIL:
        return "An diese Adresse kann nicht gesendet werden. Abhilfe: unter \"IP Adresse\" die Adresse des Empfängers eintragen.";
    case udp::WSAENETUNREACH:
        if (broadcast)
            return "Für Broadcasts an 255.255.255.255 gibt es keinen Weg (keine Standardroute). Abhilfe: unter \"IP "
                   "Adresse\" die Broadcast-Adresse des Netzes eintragen, etwa 192.168.1.255.";
        [[fallthrough]];
    case udp::WSAEHOSTUNREACH:
        return "Es gibt keinen Weg zum Empfänger. Abhilfe: Kabel, WLAN und die IP-Adresse prüfen.";
    default: return {};
    }
}
}  // namespace

std::string SubnetBroadcastHint(const std::string& address)
{
    return address + " ist die Broadcast-Adresse eines Netzes dieses Rechners. Abhilfe: \"Als Broadcast\" ankreuzen.";
}

std::string ErrorHint(const std::exception& error, const std::string& portName, int udpPort, bool broadcast)
{
    if (const auto* port = dynamic_cast<const EComPort*>(&error)) {
        return OpenHint(port->Failure(), ComPortDevicePath(portName));
    }
    if (const auto* socket = dynamic_cast<const EUSUError*>(&error))
        return SocketHint(*socket, udpPort, broadcast);
    return {};
}
