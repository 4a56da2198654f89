#include "serial/EComPort.h"

#include <cerrno>

#include <libintl.h>

#include <array>
#include <cstdio>

namespace {

constexpr const char* kDomain = "cport";

constexpr std::array<const char*, 23> kTexts = {
    "Unable to open com port",
    "WriteFile function failed",
    "ReadFile function failed",
    "Invalid Async parameter",
    "PurgeComm function failed",
    "Unable to get async status",
    "SetCommState function failed",
    "SetCommTimeouts failed",
    "SetupComm function failed",
    "ClearCommError function failed",
    "GetCommModemStatus function failed",
    "EscapeCommFunction function failed",
    "TransmitCommChar function failed",
    "Cannot set property while connected",
    "EnumPorts function failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if ComPort is selected",
    "Cannot wait for event if event thread is created",
    "WaitForEvent method failed",
    "A component is linked to OnRxBuf event",
    "Registry error",
};

// The table, filled on first use (after main has set the locale), once the text domain is
// registered.
struct MessageTable {
    std::array<std::string, 23> texts;
    MessageTable()
    {
        bindtextdomain(kDomain, "/usr/share/locale");
        bind_textdomain_codeset(kDomain, "UTF-8");
        for (std::size_t i = 0; i < kTexts.size(); ++i)
            texts[i] = dgettext(kDomain, kTexts[i]);
    }
};

const MessageTable& Table()
{
    static const MessageTable table;
    return table;
}

std::string WithCode(int errorCode, int winErrorCode)
{
    static const char* const kSuffix = " (win error code: %d)";
    const char* suffix = dgettext(kDomain, kSuffix);
    // A catalogue's text becomes a format: take it only with exactly one %d and no other %.
    std::string s = suffix;
    std::size_t first = s.find('%');
    if (first == std::string::npos || s.compare(first, 2, "%d") != 0 || s.find('%', first + 1) != std::string::npos)
        suffix = kSuffix;
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, suffix, winErrorCode);
    return ComErrorMessage(errorCode) + buffer;
}

}  // namespace

const std::string& ComErrorMessage(int errorCode)
{
    static const std::string none;
    if (errorCode < 1 || errorCode > 23)
        return none;
    return Table().texts[static_cast<std::size_t>(errorCode - 1)];
}

EComPort::EComPort(int errorCode, int winErrorCode)
    : Exception(WithCode(errorCode, winErrorCode)), winErrorCode_(winErrorCode), errorCode_(errorCode)
{
}

EComPort::EComPort(int errorCode)
    : Exception(ComErrorMessage(errorCode)), winErrorCode_(-1), errorCode_(errorCode)
{
}

TComFailure EComPort::Failure() const
{
    if (errorCode_ != CError_OpenFailed)
        return TComFailure::Other;
    switch (winErrorCode_) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return TComFailure::Absent;
    case EBUSY:
    case EAGAIN: return TComFailure::Busy;
    case EACCES:
    case EPERM: return TComFailure::Refused;
    case ENOTTY:
    case EISDIR: return TComFailure::NotTerminal;
    case ENAMETOOLONG: return TComFailure::BadPath;
    default: return TComFailure::Other;
    }
}

bool EComPort::DeviceGone() const { return Failure() == TComFailure::Absent || winErrorCode_ == EIO; }
