#include "app/service/ServiceHints.h"

#include "udp/UdpSockUtil.h"

std::string ServiceHint(const BridgeError& e, const ServiceContext& c)
{
    const std::string& path = c.devicePath;
    switch (e.kind) {
    case BridgeError::Kind::PortBusy: return "another program holds it: fuser -v " + path + " shows which";
    case BridgeError::Kind::PortRefused:
        if (c.systemUnit)
            return "the unit's user needs the device's group (ls -l " + path +
                   " shows it; brixel@.service gives dialout with SupplementaryGroups=) and the unit's device policy "
                   "must list its class (DeviceAllow=; brixel@.service allows char-tty*, char-pts and char-rfcomm)";
        return "the user needs the device's group (ls -l " + path +
               " shows it); for dialout: sudo adduser $USER dialout, then log in again";
    case BridgeError::Kind::PortUnusable:
        return "give the serial device's path (--list-ports names them) with --port or in cp_Port";
    case BridgeError::Kind::PortAbsent:
    case BridgeError::Kind::Other: return {};
    case BridgeError::Kind::Target:
        if (e.api == "GetHostByName")
            return LookupMayPass(e.code) ? "check the name servers (/etc/resolv.conf) and the network, or give the "
                                           "receiver's IPv4 address with --to HOST:PORT or in remotehost_Text"
                                         : "give a name this machine can look up, or the receiver's IPv4 address, with "
                                           "--to HOST:PORT or in remotehost_Text";
        break;
    case BridgeError::Kind::ReturnRefused:
        return "only the senders given with --return-from may write to the device; add one only if it may";
    case BridgeError::Kind::Udp:
    case BridgeError::Kind::Sending: break;
    }
    switch (e.code) {
    case udp::WSAEADDRINUSE: {
        // Only binding takes the port; the same code elsewhere says nothing about it.
        if (e.api != "Bind")
            return {};
        const std::string port = std::to_string(c.localPort);
        return "another program has UDP port " + port + ": ss -ulpn 'sport = :" + port +
               "' shows which; --source-port auto sends from a port the system picks, so several bridges can send "
               "to one receiver's port";
    }
    case udp::WSAEADDRNOTAVAIL:
        return "0.0.0.0 and 255.255.255.255 take --broadcast (or asbroadcast_chk_Checked TRUE); else give the "
               "receiver's address with --to HOST:PORT or in remotehost_Text";
    case udp::WSAENETUNREACH:
    case udp::WSAEHOSTUNREACH:
        return "no route to the receiver: check the link and the target (--to, or remotehost_Text)";
    default: return {};
    }
}
