// The device control block and time-outs a port's settings give.
#include "serial/ControlBlock_p.h"

#include <iterator>

namespace {

constexpr std::uint32_t kRates[] = {0,     110,   300,   600,   1200,   2400,   4800,   9600,
                                    14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

}  // namespace

std::uint32_t BaudRateValue(TBaudRate rate, int custom)
{
    if (rate == brCustom)
        return static_cast<std::uint32_t>(custom);
    return rate < std::size(kRates) ? kRates[rate] : 0;
}

DCB BuildControlBlock(const TControlBlockSettings& settings)
{
    const TComParity& parity = settings.parity;
    const TComFlowControl& flow = settings.flowControl;
    const bool replace = parity.Check() && parity.Replace();

    DCB dcb;
    dcb.DCBlength = 28;
    dcb.BaudRate = BaudRateValue(settings.baudRate, settings.customBaudRate);
    std::uint32_t flags = DCB_fBinary;
    if (parity.Check())
        flags |= DCB_fParity;
    if (flow.OutCTSFlow())
        flags |= DCB_fOutxCtsFlow;
    if (flow.OutDSRFlow())
        flags |= DCB_fOutxDsrFlow;
    flags |= (static_cast<std::uint32_t>(flow.ControlDTR()) << DCB_fDtrControlShift) & DCB_fDtrControlMask;
    if (flow.DSRSensitivity())
        flags |= DCB_fDsrSensitivity;
    if (flow.TxContinueOnXoff())
        flags |= DCB_fTXContinueOnXoff;
    if (flow.XonXoffOut())
        flags |= DCB_fOutX;
    if (flow.XonXoffIn())
        flags |= DCB_fInX;
    if (replace)
        flags |= DCB_fErrorChar;
    if (settings.discardNull)
        flags |= DCB_fNull;
    flags |= (static_cast<std::uint32_t>(flow.ControlRTS()) << DCB_fRtsControlShift) & DCB_fRtsControlMask;
    dcb.Flags = flags;
    dcb.wReserved = 0;
    dcb.XonLim = static_cast<std::uint16_t>(settings.inputSize / 4);
    dcb.XoffLim = dcb.XonLim;
    dcb.ByteSize = static_cast<std::uint8_t>(5 + settings.dataBits);
    dcb.Parity = static_cast<std::uint8_t>(parity.Bits());
    dcb.StopBits = static_cast<std::uint8_t>(settings.stopBits);
    dcb.XonChar = flow.XonChar();
    dcb.XoffChar = flow.XoffChar();
    dcb.ErrorChar = replace ? parity.ReplaceChar() : 0;
    dcb.EofChar = 0;
    dcb.EvtChar = settings.eventChar;
    dcb.wReserved1 = 0;
    return dcb;
}

COMMTIMEOUTS BuildCommTimeouts(const TComTimeouts& timeouts)
{
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = static_cast<std::uint32_t>(timeouts.ReadInterval());
    t.ReadTotalTimeoutMultiplier = static_cast<std::uint32_t>(timeouts.ReadTotalMultiplier());
    t.ReadTotalTimeoutConstant = static_cast<std::uint32_t>(timeouts.ReadTotalConstant());
    t.WriteTotalTimeoutMultiplier = static_cast<std::uint32_t>(timeouts.WriteTotalMultiplier());
    t.WriteTotalTimeoutConstant = static_cast<std::uint32_t>(timeouts.WriteTotalConstant());
    return t;
}
