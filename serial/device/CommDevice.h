#pragma once
// The comm device layer: the operations the serial port calls on a device, with the
// device's own structures as plain data. Every operation returns 0 or the platform's
// error code (errno), captured where the call failed.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

// Device control block: field widths and values as the device takes them.
struct DCB {
    std::uint32_t DCBlength = 28;
    std::uint32_t BaudRate = 0;
    std::uint32_t Flags = 0;  // fBinary 0x1, fParity 0x2, ... fRtsControl 0x3000
    std::uint16_t wReserved = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 8;
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    std::uint16_t wReserved1 = 0;
};

// Flag-word masks of DCB::Flags.
enum : std::uint32_t {
    DCB_fBinary = 0x0001, DCB_fParity = 0x0002, DCB_fOutxCtsFlow = 0x0004, DCB_fOutxDsrFlow = 0x0008,
    DCB_fDtrControlMask = 0x0030, DCB_fDtrControlShift = 4, DCB_fDsrSensitivity = 0x0040,
    DCB_fTXContinueOnXoff = 0x0080, DCB_fOutX = 0x0100, DCB_fInX = 0x0200, DCB_fErrorChar = 0x0400,
    DCB_fNull = 0x0800, DCB_fRtsControlMask = 0x3000, DCB_fRtsControlShift = 12, DCB_fAbortOnError = 0x4000
};

struct COMMTIMEOUTS {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
};

// The device status of ClearCommError: only the input count, the one figure read.
struct COMSTAT {
    std::uint32_t cbInQue = 0;
};

// Event-mask bits.
enum : std::uint32_t {
    EV_RXCHAR = 0x0001, EV_RXFLAG = 0x0002, EV_TXEMPTY = 0x0004, EV_CTS = 0x0008, EV_DSR = 0x0010,
    EV_RLSD = 0x0020, EV_BREAK = 0x0040, EV_ERR = 0x0080, EV_RING = 0x0100, EV_RX80FULL = 0x0400
};
// Line-error flags of ClearCommError.
enum : std::uint32_t {
    CE_RXOVER = 0x0001, CE_OVERRUN = 0x0002, CE_RXPARITY = 0x0004, CE_FRAME = 0x0008, CE_BREAK = 0x0010,
    CE_TXFULL = 0x0100, CE_IOE = 0x0400, CE_MODE = 0x8000
};
// Modem status bits of GetCommModemStatus.
enum : std::uint32_t { MS_CTS_ON = 0x10, MS_DSR_ON = 0x20, MS_RING_ON = 0x40, MS_RLSD_ON = 0x80 };
// PurgeComm flags.
enum : std::uint32_t { PURGE_TXABORT = 0x1, PURGE_RXABORT = 0x2, PURGE_TXCLEAR = 0x4, PURGE_RXCLEAR = 0x8 };

// A manual-reset event the device wait can be woken by (the event thread's stop event).
class CommStopEvent {
public:
    // Throws std::system_error when the system cannot make one (descriptors exhausted).
    CommStopEvent();
    ~CommStopEvent();
    CommStopEvent(const CommStopEvent&) = delete;
    CommStopEvent& operator=(const CommStopEvent&) = delete;
    void Set();
    // Clears it again (a manual reset: nothing else does).
    void Reset();
    bool IsSet() const;
    int Fd() const { return fd_; }  // readable once set
    // Unique to this event for the process's life: a waiter can tell a new event from an old one.
    std::uint64_t Id() const { return id_; }

private:
    int fd_;
    std::uint64_t id_;
};

// Result of WaitCommEvent: which of the two wait objects fired.
// Lost: the device has gone (hung up, unplugged); reported once, then it is no longer waited on.
enum class CommWaitResult { Stopped = 0, Event = 1, Failed = -1, Lost = 2 };

// What a blocking read ended with.
enum class CommReadResult { Bytes, Woken, Lost, Failed };

// The read side of an open device for one thread of its own, where one call both waits for
// input and takes it: no wait handle, no look. Read runs on that one thread, Wake on another.
// While it is read nothing else may read the device (the port's loop watch pauses).
class CommBlockingReader {
public:
    virtual ~CommBlockingReader() = default;  // the device's reads find it non-blocking again
    // Takes up to `count` waiting bytes (Bytes, `read` > 0). `block`: sleeps until some are
    // there; otherwise returns at once, with `read` 0 when none were. Woken once Wake was
    // called, from then on at once. Lost when the device has hung up (end of file, EIO);
    // Failed with `error` (errno) otherwise.
    virtual CommReadResult Read(void* buffer, std::uint32_t count, bool block, std::uint32_t& read, int& error) = 0;
    // Ends a Read sleeping now or later, for good. When it returns, the reading thread can no
    // longer sleep in Read. Not beside a settings change of the same device (a terminal is
    // woken by writing its settings back unchanged).
    virtual void Wake() = 0;
};

// A blocking reader over `fd`, which stays the caller's and must be non-blocking when given.
// A terminal is woken through a rewrite of its settings: the kernel wakes every reader then.
// Any other descriptor by a signal without restart, sent again until the reader has left.
std::unique_ptr<CommBlockingReader> FdBlockingReader(int fd);

// One open device. All calls may come from the main thread and the event thread at once:
// the wait and the reads run side by side, as with overlapped I/O. None may still run when
// the device is destroyed.
class CommDevice {
public:
    virtual ~CommDevice() = default;  // closes the device
    virtual int SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) = 0;
    virtual int SetCommState(const DCB& dcb) = 0;
    virtual int SetCommTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    // Sets the events a wait reports; a wait pending in another thread then ends with Event and mask 0.
    virtual int SetCommMask(std::uint32_t mask) = 0;
    // Sleeps until an event of the mask occurs (mask set to what fired) or stop is set.
    // Stopped when stop is set, even with events at hand; Event with mask 0 when the mask was
    // changed meanwhile; Failed when the wait itself fails. One waiting thread at a time.
    // Lost once when the device hangs up; from then on it is no longer waited on and only
    // stop ends the wait.
    virtual CommWaitResult WaitCommEvent(std::uint32_t& mask, const CommStopEvent& stop) = 0;
    // A descriptor that turns readable when events may have fired (edge-triggered: once per
    // arrival), so a loop can wait on it instead of a thread in WaitCommEvent; -1 for none.
    virtual int WaitHandle() const { return -1; }
    // After the wait handle turned readable, without blocking: Event with what fired under the
    // mask (0 when nothing new did), Lost once when the device hung up, Failed. Never beside a
    // WaitCommEvent.
    virtual CommWaitResult TakeCommEvent(std::uint32_t& mask)
    {
        mask = 0;
        return CommWaitResult::Failed;
    }
    // The faster way for a loop: a descriptor readable (level-triggered) while input is
    // waiting in the driver or the device hung up; -1 for none. A loop that watches it calls
    // WatchArrivals(false) and looks with TakeInput, which also reports the hang-up.
    virtual int InputHandle() const { return -1; }
    // After the input handle turned readable, without blocking: takes the waiting input into
    // the device's own queue, where ReadFile finds it first, and tells what fired as
    // TakeCommEvent does. `full`: that queue has no room left, so input stays in the driver
    // and the input handle readable; watch arrivals on the wait handle until it has room.
    virtual CommWaitResult TakeInput(std::uint32_t& mask, bool& full)
    {
        mask = 0;
        full = false;
        return CommWaitResult::Failed;
    }
    // Lends TakeInput `size` bytes at `buffer` (null: none) to take input into while the
    // device's own queue is empty, so that a ReadFile into that same buffer finds it there,
    // copied once, by the kernel. The lender leaves the buffer alone but to read into it, until
    // it lends another or none; what it still holds then moves to the device's own queue.
    // A read elsewhere, or of less than it holds, copies as from the device's own queue. Under
    // time-outs that return at once, a read that finds in place all a look took, when that look
    // left the driver empty, returns those bytes alone: later ones bring a look of their own.
    virtual void LendInput(void*, std::uint32_t) {}
    // Whether arriving input makes the wait handle readable (the default, and what
    // TakeCommEvent needs); a hang-up always does.
    virtual void WatchArrivals(bool) {}
    // Reads under the time-outs: with ReadInterval 0xFFFFFFFF and zero totals it returns
    // at once with what is waiting, up to count.
    virtual int ReadFile(void* buffer, std::uint32_t count, std::uint32_t& read) = 0;
    // Writes up to `count` bytes without waiting, whatever the time-outs: `written` is what the
    // output queue took, 0 when it is full. 0 or errno (EIO once the device has gone).
    virtual int WriteFile(const void* buffer, std::uint32_t count, std::uint32_t& written)
    {
        (void)buffer;
        (void)count;
        written = 0;
        return ENOTSUP;
    }
    // A descriptor writable (level-triggered) while the output queue has room; -1 for none.
    virtual int OutputHandle() const { return -1; }
    virtual int PurgeComm(std::uint32_t flags) = 0;
    // Line errors since the last call (then cleared) and the bytes waiting in the input queue.
    virtual int ClearCommError(std::uint32_t& errors, COMSTAT& stat) = 0;
    virtual int GetCommModemStatus(std::uint32_t& status) = 0;
    // The read side for a thread of its own (see CommBlockingReader), reading the device's
    // queue first; null where the device cannot sleep in a read. At most one at a time.
    virtual std::unique_ptr<CommBlockingReader> OpenBlockingReader() { return nullptr; }
};

// Opens devices by port name; the port holds one. Tests supply a recording fake.
class CommDeviceFactory {
public:
    virtual ~CommDeviceFactory() = default;
    // The device for `name` ("/dev/ttyUSB0", or "ttyUSB0" under /dev), or null with error set.
    virtual std::unique_ptr<CommDevice> Open(const std::string& name, int& error) = 0;
};

// The termios backend. Its waits never report EV_TXEMPTY or EV_RXFLAG; errors, breaks and
// line changes only where the driver counts them, noticed when received bytes wake the wait.
CommDeviceFactory& PosixCommDevices();
