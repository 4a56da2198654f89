// The service's journal lines for the bridge's errors: what failed, the system's error by its
// errno name and text, and the hint; the components' messages, which the window shows, stay.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "app/service/ServiceHints.h"
#include "serial/EComPort.h"
#include "udp/UdpSockUtil.h"

namespace {

// Builds the BridgeError a table row starts from. The exception goes through BridgeErrorOf, so the
// rows start from real component exceptions rather than hand-written texts. A kind, when given,
// replaces only the kind: the text stays the one taken from the exception, which the window check
// below relies on.
BridgeError Of(const std::exception& e, std::optional<BridgeError::Kind> kind = std::nullopt)
{
    BridgeError told = BridgeErrorOf(e);
    // Without a kind, the one BridgeErrorOf chose stands. The two SendTo failures pass Sending and
    // the unreachable target passes Target.
    if (kind)
        told.kind = *kind;  // as the bridge tells a failed send, or a target it refuses
    return told;
}

// Runs each row through ServiceErrorLine and compares the whole line, so a changed word, bracket
// or hint fails here. The number in the window's text and the name in the journal line tell the
// same error: a port's ENOENT is 2 in the window, while a taken UDP port is 10048 there and
// EADDRINUSE in the line.
TEST(ServiceLines, TheTypicalErrorsSayTheSystemsErrorByName)
{
    // Shared by all rows, so the device path and port 5000 in the expected lines, commands in the
    // hints included, must match these values.
    const ServiceContext context{"/dev/ttyUSB0", 5000, false};
    const struct {
        const char* what;
        BridgeError error;
        // Passed to ServiceErrorLine beside the error. ENOENT appears with both values: true gives
        // "waiting for /dev/ttyUSB0" and a warning, false gives neither.
        bool waiting;
        // Does not simply follow waiting: a busy or refused port is waited for and still expects
        // false, while a failed send expects true without waiting. Rows are filled by position, so
        // swapping these two neighbouring bools would still compile.
        bool warning;
        std::string line;
        std::string window;  // the component's message, unchanged
    } cases[] = {
        {"port absent, waited for", Of(EComPort(CError_OpenFailed, ENOENT)), true, true,
         "device not there, waiting for /dev/ttyUSB0 (ENOENT: No such file or directory)",
         "Unable to open com port (win error code: 2)"},
        {"port absent", Of(EComPort(CError_OpenFailed, ENOENT)), false, false,
         "device not there: /dev/ttyUSB0 (ENOENT: No such file or directory)", "Unable to open com port (win error code: 2)"},
        {"port busy", Of(EComPort(CError_OpenFailed, EBUSY)), true, false,
         "/dev/ttyUSB0 is held by another program, waiting for it (EBUSY: Device or resource busy); another program "
         "holds it: fuser -v /dev/ttyUSB0 shows which",
         "Unable to open com port (win error code: 16)"},
        {"port refused", Of(EComPort(CError_OpenFailed, EACCES)), true, false,
         "not allowed to open /dev/ttyUSB0, waiting for it (EACCES: Permission denied); the user needs the device's "
         "group (ls -l /dev/ttyUSB0 shows it); for dialout: sudo adduser $USER dialout, then log in again",
         "Unable to open com port (win error code: 13)"},
        {"no terminal", Of(EComPort(CError_OpenFailed, ENOTTY)), false, false,
         "/dev/ttyUSB0 is not a terminal (ENOTTY: Inappropriate ioctl for device); give the serial device's path "
         "(--list-ports names them) with --port or in cp_Port",
         "Unable to open com port (win error code: 25)"},
        {"a setting the port refused", Of(EComPort(CError_SetStateFailed, EINVAL)), false, false,
         "SetCommState function failed (EINVAL: Invalid argument)", "SetCommState function failed (win error code: 22)"},
        {"UDP port taken", Of(TUdpSockUtil::SocketError(udp::WSAEADDRINUSE, "Bind")), false, false,
         "cannot bind UDP port 5000 (EADDRINUSE: Address already in use); another program has UDP port 5000: ss -ulpn "
         "'sport = :5000' shows which; --source-port auto sends from a port the system picks, so several bridges can "
         "send to one receiver's port",
         "Windows-Socket-Fehler: Address already in use (10048), bei API 'Bind'"},
        {"network unreachable", Of(TUdpSockUtil::SocketError(udp::WSAENETUNREACH, "SendTo"), BridgeError::Kind::Sending),
         false, true,
         "sending failed (ENETUNREACH: Network is unreachable); no route to the receiver: check the link and the target "
         "(--to, or remotehost_Text) (datagrams are dropped until a send succeeds)",
         "Windows-Socket-Fehler: Network is unreachable (10051), bei API 'SendTo'"},
        {"sending refused by the receiver", Of(TUdpSockUtil::SocketError(udp::WSAECONNREFUSED, "SendTo"), BridgeError::Kind::Sending),
         false, true, "sending failed (ECONNREFUSED: Connection refused) (datagrams are dropped until a send succeeds)",
         "Windows-Socket-Fehler: Connection refused (10061), bei API 'SendTo'"},
        {"a receive of the return path", Of(TUdpSockUtil::SocketError(udp::WSAECONNRESET, "RecvFrom")), false, false,
         "the UDP socket's recvfrom failed (ECONNRESET: Connection reset by peer)",
         "Windows-Socket-Fehler: Connection reset by peer (10054), bei API 'RecvFrom'"},
        {"a target no datagram reaches", Of(TUdpSockUtil::UnreachableTargetError(), BridgeError::Kind::Target), false, false,
         "no datagram can be sent to the target (EADDRNOTAVAIL: Cannot assign requested address); 0.0.0.0 and "
         "255.255.255.255 take --broadcast (or asbroadcast_chk_Checked TRUE); else give the receiver's address with "
         "--to HOST:PORT or in remotehost_Text",
         "Windows-Socket-Fehler: Cannot assign requested address (10049), bei API 'SendTo'"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows fail at the same lines.
        SCOPED_TRACE(c.what);
        const ServiceLine line = ServiceErrorLine(c.error, context, c.waiting);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rest.
        EXPECT_EQ(line.text, c.line);
        EXPECT_EQ(line.warning, c.warning);
        // Looks at the error itself, not the journal line: rewording a hint must leave the
        // component's message as it is.
        EXPECT_EQ(c.error.text, c.window);
    }
}

}  // namespace
