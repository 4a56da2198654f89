/*
 * Turns a caught exception into a German hint for the user, or into an empty string when there is
 * nothing to add. The exception's type decides the path: a failed port open is explained by its
 * error code, a socket error by the end of its text.
 */
#include "app/ErrorHints.h"

#include <cerrno>

#include "serial/EComPort.h"
#include "serial/ComPathWatch.h"
#include "udp/UdpSockUtil.h"

namespace {
// What an open refused with the platform's code means to the user.
std::string OpenHint(int code, const std::string& device)
{
    switch (code) {
    case EACCES:
        return "Kein Zugriff auf " + device + ". Abhilfe: sudo adduser $USER dialout, danach ab- und wieder anmelden.";
    case ENOENT: return "Das Gerät " + device + " gibt es nicht. Bitte einen Port aus der Liste wählen.";
    case EAGAIN:
    case EBUSY: return device + " ist von einem anderen Programm belegt.";
    default: return {};
    }
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length is tested first, because the subtraction would wrap around for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::string ErrorHint(const std::exception& error, const std::string& portName, int udpPort)
{
    if (const auto* port = dynamic_cast<const EComPort*>(&error)) {
        // Only a failed open is explained; the code is compared with errno values.
        if (port->ErrorCode() == CError_OpenFailed)
            return OpenHint(port->WinErrorCode(), ComPortDevicePath(portName));
        return {};
    }
    // The socket error carries its code only in its text: "... (10048), bei API 'Bind'".
    if (dynamic_cast<const EUSUError*>(&error) && EndsWith(error.what(), "(10048), bei API 'Bind'"))
        return "Der UDP-Port " + std::to_string(udpPort) + " ist von einem anderen Programm belegt.";
    return {};
}
