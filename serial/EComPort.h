#pragma once
// The serial port's exception: a message-table code and the platform's error code.
#include <string>

#include "framework/Exceptions.h"

// Message-table codes.
enum : int {
    CError_OpenFailed = 1, CError_WriteFailed, CError_ReadFailed, CError_InvalidAsync,
    CError_PurgeFailed, CError_AsyncCheck, CError_SetStateFailed, CError_TimeoutsFailed,
    CError_SetupComFailed, CError_ClearComFailed, CError_ModemStatFailed, CError_EscapeComFailed,
    CError_TransmitFailed, CError_ConnChangeProp, CError_EnumPortsFailed, CError_StoreFailed,
    CError_LoadFailed, CError_RegFailed, CError_LedStateFailed, CError_ThreadCreated,
    CError_WaitFailed, CError_HasLink, CError_RegError
};

// What kind of failure an error is, for callers that act on it rather than show it.
enum class TComFailure {
    Other,    // anything below
    Absent,   // no device at the port's path (open: ENOENT, ENODEV, ENXIO)
    Busy,     // held by another program (open: EBUSY, EAGAIN)
    Refused,  // not allowed to open it (open: EACCES, EPERM)
    NotTerminal,  // the path names a file, a folder or a device that is no terminal (open:
                  // ENOTTY, EISDIR): waiting would never end
    BadPath,      // a path the system cannot take: longer than it allows (ENAMETOOLONG)
};

class EComPort : public Exception {
public:
    // With the platform's error code: table text + " (win error code: %d)".
    EComPort(int errorCode, int winErrorCode);
    // Without one (codes 4 and 14): the table text alone, WinErrorCode -1.
    explicit EComPort(int errorCode);

    int WinErrorCode() const { return winErrorCode_; }
    int ErrorCode() const { return errorCode_; }
    // The kind of failure; Other for every error but a failed open.
    TComFailure Failure() const;
    // Whether the device was not there or went away under the call: an open that found
    // nothing (Absent), or an I/O error, as a terminal hung up during its open or set-up gives.
    bool DeviceGone() const;

private:
    int winErrorCode_;
    int errorCode_;
};

// The table text of a code (1..23), translated once at start-up.
const std::string& ComErrorMessage(int errorCode);
