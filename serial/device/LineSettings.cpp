#include "serial/device/LineSettings.h"

#include <cerrno>

namespace serial::detail {

namespace {

struct RateEntry {
    std::uint32_t rate;
    speed_t speed;
};

constexpr RateEntry kRates[] = {
    {50, B50},       {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},     {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},   {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600}, {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

LineAction LineFromControl(std::uint32_t code)
{
    return code == 0 ? LineAction::Drop : LineAction::Raise;
}

}  // namespace

void MakeRaw(termios& t)
{
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // The device reads without blocking, so a read with nothing waiting fails with EAGAIN
    // and a read of 0 bytes means the line hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

speed_t StandardSpeed(std::uint32_t rate)
{
    for (const RateEntry& e : kRates)
        if (e.rate == rate)
            return e.speed;
    return B0;
}

int BuildLineSettings(const DCB& dcb, const termios& current, LineSettings& out)
{
    // B0 would hang the line up rather than set a speed.
    if (dcb.BaudRate == 0)
        return EINVAL;

    termios t = current;
    MakeRaw(t);
    t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | IXON | IXOFF | IXANY);
    // CIBAUD left from a custom rate would keep that rate as the input speed.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CIBAUD);

    switch (dcb.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return EINVAL;
    }
    switch (dcb.Parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;  // mark: the bit is always 1
    case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space: always 0
    default: return EINVAL;
    }
    switch (dcb.StopBits) {
    case 0: break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: return EINVAL;  // 1.5 stop bits: Linux has no setting for it
    }

    // A byte with a parity or framing error arrives as NUL; marking it (PARMRK)
    // would insert bytes, and a chosen replacement character does not exist here.
    if (dcb.Flags & DCB_fParity)
        t.c_iflag |= INPCK;

    const std::uint32_t dtr = (dcb.Flags & DCB_fDtrControlMask) >> DCB_fDtrControlShift;
    const std::uint32_t rts = (dcb.Flags & DCB_fRtsControlMask) >> DCB_fRtsControlShift;
    if (dtr > 2 || rts > 2)
        return EINVAL;  // RTS toggle needs a driver that switches RTS around each send
    // No DTR/DSR handshake on Linux: DTR handshake only raises the line.
    out.dtr = LineFromControl(dtr);
    if (rts == 2 && (dcb.Flags & DCB_fOutxCtsFlow)) {
        t.c_cflag |= CRTSCTS;  // the driver owns RTS from here
        out.rts = LineAction::Leave;
    } else {
        out.rts = LineFromControl(rts);
    }

    // termios has nothing for dropping NULs (fNull), the event character, the XON/XOFF
    // limits (the kernel keeps its own), DSR output flow or DSR sensitivity: those stay unset.
    if (dcb.Flags & DCB_fOutX)
        t.c_iflag |= IXON;
    if (dcb.Flags & DCB_fInX)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    const speed_t speed = StandardSpeed(dcb.BaudRate);
    out.customRate = speed == B0 ? dcb.BaudRate : 0;
    // The termios2 path replaces the speed bits; a valid constant keeps the block consistent meanwhile.
    cfsetispeed(&t, speed == B0 ? B38400 : speed);
    cfsetospeed(&t, speed == B0 ? B38400 : speed);
    out.tio = t;
    return 0;
}

}  // namespace serial::detail
