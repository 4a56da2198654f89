/*
 * Words a BridgeError for the service's journal. ServiceErrorLine takes the advice from
 * ServiceHint and the system's own error from SystemErrorOf, then picks the sentence by the
 * error's kind. Codes come in two number spaces, errno values from the port and WSA codes from the
 * UDP component, so SocketErrorNamed maps the latter to errno before they are named. Where no
 * system error applies, the component's own text stands in. Nothing is kept between calls.
 */
#include "app/service/ServiceHints.h"

#include "framework/SysError.h"
#include "udp/UdpSockUtil.h"

namespace {

// With no hint the text stays as it is, without a dangling "; ".
std::string WithHint(const std::string& text, const std::string& hint) { return hint.empty() ? text : text + "; " + hint; }

// The system call behind one of the UDP component's API names; null for its own steps.
const char* CallOf(const std::string& api)
{
    static const struct {
        const char* api;
        const char* call;
    } calls[] = {{"Socket", "socket"},       {"Bind", "bind"},         {"SetSockOpt", "setsockopt"},
                 {"CloseSocket", "close"},   {"RecvFrom", "recvfrom"}, {"SendTo", "sendto"},
                 {"LocalNetworks", "getifaddrs"}};
    for (const auto& c : calls)
        if (api == c.api)
            return c.call;
    // Null sends ServiceErrorLine on to its general wording, "the UDP socket failed".
    return nullptr;
}

// The port's message without the code the window shows after it, which the service says as
// the system's error instead.
std::string PortMessage(const BridgeError& e)
{
    // The ending must match exactly, with this error's own code: for code 2, "X (win error code:
    // 2)" becomes "X", while a text that ends otherwise is returned whole.
    const std::string code = " (win error code: " + std::to_string(e.code) + ")";
    return e.text.ends_with(code) ? e.text.substr(0, e.text.size() - code.size()) : e.text;
}

}  // namespace

std::string SocketErrorNamed(int wsaCode) { return SysErrorNamed(udp::ErrnoOf(wsaCode)); }

std::string ShownPath(const std::string& path)
{
    constexpr std::size_t kShown = 200;
    // A path of 200 bytes is shown whole; one of 201 becomes its first 200 bytes and "... (201
    // bytes)", the size being the full path's.
    if (path.size() <= kShown)
        return path;
    return path.substr(0, kShown) + "... (" + std::to_string(path.size()) + " bytes)";
}

std::string SystemErrorOf(const BridgeError& e)
{
    // Zero and negative codes name no system error; the empty result makes ServiceErrorLine fall
    // back on the error's text.
    if (e.code <= 0)
        return {};
    switch (e.kind) {
    case BridgeError::Kind::PortAbsent:
    case BridgeError::Kind::PortBusy:
    case BridgeError::Kind::PortRefused:
    case BridgeError::Kind::PortUnusable: return SysErrorNamed(e.code);
    case BridgeError::Kind::Other: return e.api.empty() ? SysErrorNamed(e.code) : std::string();  // the port's
    case BridgeError::Kind::Target:
        if (e.api == "GetHostByName")
            return {};  // the lookup's text says it
        return SocketErrorNamed(e.code);
    case BridgeError::Kind::Udp:
    case BridgeError::Kind::Sending: return SocketErrorNamed(e.code);
    case BridgeError::Kind::ReturnRefused: break;
    }
    return {};
}

ServiceLine ServiceErrorLine(const BridgeError& e, const ServiceContext& c, bool waiting)
{
    const std::string& path = c.devicePath;
    const std::string hint = ServiceHint(e, c);
    const std::string system = SystemErrorOf(e);
    // Without a system error the component's text takes its place in the brackets. Kinds that
    // would then say the same thing twice test `system` themselves.
    const std::string reason = " (" + (system.empty() ? e.text : system) + ")";
    // Goes before the reason: "not allowed to open /dev/ttyS0, waiting for it (EACCES: Permission
    // denied)".
    const std::string waitingToo = waiting ? ", waiting for it" : "";
    switch (e.kind) {
    case BridgeError::Kind::PortAbsent:
        // An absent device is only a warning while a wait follows; without one it is an error.
        if (waiting)
            return {true, "device not there, waiting for " + path + reason};
        return {false, WithHint("device not there: " + path + reason, hint)};
    case BridgeError::Kind::PortRefused: return {false, WithHint("not allowed to open " + path + waitingToo + reason, hint)};
    case BridgeError::Kind::PortUnusable: return {false, WithHint(ShownPath(path) + " is not a terminal" + reason, hint)};
    case BridgeError::Kind::PortBusy:
        return {false, WithHint(path + " is held by another program" + waitingToo + reason, hint)};
    case BridgeError::Kind::Sending:
        return {true, WithHint("sending failed" + reason, hint) + " (datagrams are dropped until a send succeeds)"};
    case BridgeError::Kind::ReturnRefused: return {true, WithHint(e.text, hint)};
    case BridgeError::Kind::Target:
        if (system.empty())
            return {false, WithHint(e.text, hint)};
        return {false, WithHint("no datagram can be sent to the target" + reason, hint)};
    case BridgeError::Kind::Udp:
        // Tested before CallOf, which knows "Bind" too: this wording names the port, the general
        // one only the call.
        if (e.api == "Bind")
            return {false, WithHint("cannot bind UDP port " + (c.localPort ? std::to_string(c.localPort) : std::string("0")) +
                                        reason,
                                    hint)};
        if (const char* call = CallOf(e.api))
            return {false, WithHint(std::string("the UDP socket's ") + call + " failed" + reason, hint)};
        return {false, WithHint("the UDP socket failed" + reason, hint)};
    case BridgeError::Kind::Other: break;
    }
    // With a system error the code at the end of the text gives way to it: "X (win error code: 2)"
    // becomes "X (ENOENT: No such file or directory)". Without one the text stays whole.
    return {false, WithHint(system.empty() ? e.text : PortMessage(e) + reason, hint)};
}

// The kind decides first. Only Udp, Sending and a Target error that is not a name lookup's leave
// the first switch and are told apart by their code in the second.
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
    // These are the UDP component's WSA values, not errno. The port's kinds, whose codes are errno
    // values, have returned above and must not reach this switch.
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
