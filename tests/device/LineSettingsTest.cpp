// Device-free parts of the backend: control block to termios, read plans, counter growth.
#include <gtest/gtest.h>

#include <cerrno>

#include "serial/device/LineCounters.h"
#include "serial/device/LineSettings.h"
#include "serial/device/ReadTimeouts.h"

using serial::detail::LineAction;

namespace {

// Builds a control block from the values a case varies; the defaults give binary mode, eight data
// bits and zero parity and stop codes. The XON and XOFF characters are fixed so that the framing
// test can look for them in VSTART and VSTOP.
DCB Block(std::uint32_t rate, std::uint32_t flags = DCB_fBinary, std::uint8_t bytes = 8, std::uint8_t parity = 0,
          std::uint8_t stop = 0)
{
    return {.BaudRate = rate, .Flags = flags, .ByteSize = bytes, .Parity = parity, .StopBits = stop, .XonChar = 0x11,
            .XoffChar = 0x13};
}

// A deliberately unsuitable starting state: apart from HUPCL, which has to survive, the bits set
// here must not leak into the result. The leftover CS7, PARENB and CSTOPB would show up at once in
// the plain 8-bit case, which expects CS8 alone.
termios Cooked()
{
    termios t{};
    t.c_iflag = ICRNL | IXON | ISTRIP | PARMRK | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS7 | PARENB | CSTOPB | HUPCL | CIBAUD;  // CIBAUD as a custom rate leaves it
    return t;
}

// Covers the whole CSIZE field and the other framing bits, so a comparison under this mask fails
// on a stale bit as well as on a missing one.
constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

}  // namespace

// Parity codes 1 to 4 map to odd, even, mark and space, the last two through CMSPAR. INPCK depends
// on DCB_fParity, not on the parity code: code 3 without the flag expects no input checking, code
// 4 with it does.
TEST(LineSettings, FramingParityAndFlowBecomeTermiosBits)
{
    // RTS and DTR control are multi-bit fields inside Flags, so a mode number has to be shifted
    // into place before it is combined with the single-bit flags.
    const std::uint32_t rtsHs = 2u << DCB_fRtsControlShift, dtrOn = 1u << DCB_fDtrControlShift;
    struct Case {
        DCB dcb;
        tcflag_t cflag;  // of kFrameBits
        tcflag_t iflag;  // of INPCK | IXON | IXOFF
        // What is to be done with each line apart from the termios bits. RTS is left alone only
        // where CRTSCTS is set; DTR modes 1 and 2 both raise the line.
        LineAction dtr, rts;
    } cases[] = {
        {Block(9600), CS8, 0, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary, 5), CS5, 0, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary, 6, 1), CS6 | PARENB | PARODD, 0, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary, 7, 2, 2), CS7 | PARENB | CSTOPB, 0, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary, 8, 3), CS8 | PARENB | PARODD | CMSPAR, 0, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary | DCB_fParity, 8, 4), CS8 | PARENB | CMSPAR, INPCK, LineAction::Drop,
         LineAction::Drop},
        // Hardware preset: the kernel then drives RTS.
        {Block(9600, 0x2005), CS8 | CRTSCTS, 0, LineAction::Drop, LineAction::Leave},
        // RTS handshake without CTS flow, CTS flow without RTS handshake: no CRTSCTS.
        {Block(9600, DCB_fBinary | rtsHs), CS8, 0, LineAction::Drop, LineAction::Raise},
        {Block(9600, DCB_fBinary | DCB_fOutxCtsFlow | (1u << DCB_fRtsControlShift)), CS8, 0, LineAction::Drop,
         LineAction::Raise},
        {Block(9600, 0x0301), CS8, IXON | IXOFF, LineAction::Drop, LineAction::Drop},
        {Block(9600, DCB_fBinary | dtrOn), CS8, 0, LineAction::Raise, LineAction::Drop},
        {Block(9600, DCB_fBinary | (2u << DCB_fDtrControlShift)), CS8, 0, LineAction::Raise, LineAction::Drop},
    };
    for (const Case& c : cases) {
        // The int casts keep the 8-bit fields from being printed as characters.
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.dcb.Flags << std::dec << " bytes "
                                        << int(c.dcb.ByteSize) << " parity " << int(c.dcb.Parity));
        serial::detail::LineSettings s;
        ASSERT_EQ(serial::detail::BuildLineSettings(c.dcb, Cooked(), s), 0);
        EXPECT_EQ(s.tio.c_cflag & kFrameBits, c.cflag);
        EXPECT_EQ(s.tio.c_iflag & (INPCK | IXON | IXOFF), c.iflag);
        EXPECT_EQ(s.dtr, c.dtr);
        EXPECT_EQ(s.rts, c.rts);
        // Raw whatever came before: no translation, no echo, no signals, no marking.
        EXPECT_EQ(s.tio.c_iflag & (ICRNL | ISTRIP | PARMRK | IGNPAR), 0u);
        // With OPOST off, ONLCR has no effect, so it needs no check of its own.
        EXPECT_EQ(s.tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(s.tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // The starting state has neither bit, so the builder must add both: CREAD enables the
        // receiver and CLOCAL makes the line ignore modem control.
        EXPECT_EQ(s.tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(s.tio.c_cflag & HUPCL, tcflag_t(HUPCL));  // closing still drops the lines
        EXPECT_EQ(s.tio.c_cflag & CIBAUD, 0u);
        // VMIN 1 with VTIME 0 lets a blocking read end at the first byte with no timer in the
        // kernel. The starting state holds 0 for both, so VMIN has to be set explicitly.
        EXPECT_EQ(s.tio.c_cc[VMIN], 1);
        EXPECT_EQ(s.tio.c_cc[VTIME], 0);
        EXPECT_EQ(s.tio.c_cc[VSTART], 0x11);
        EXPECT_EQ(s.tio.c_cc[VSTOP], 0x13);
    }
}

TEST(LineSettings, RatesWithoutConstantGoThroughCustomPath)
{
    struct Case {
        std::uint32_t rate;
        speed_t speed;  // B0: custom
    } cases[] = {
        {110, B110},   {9600, B9600}, {57600, B57600}, {115200, B115200}, {4000000, B4000000},
        {14400, B0},   {56000, B0},   {128000, B0},    {256000, B0},      {31250, B0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        serial::detail::LineSettings s;
        ASSERT_EQ(serial::detail::BuildLineSettings(Block(c.rate), Cooked(), s), 0);
        // A customRate of 0 means the standard constant suffices: 9600 expects 0 here, while 14400
        // expects 14400.
        EXPECT_EQ(s.customRate, c.speed == B0 ? c.rate : 0u);
        if (c.speed != B0) {
            EXPECT_EQ(cfgetospeed(&s.tio), c.speed);
            EXPECT_EQ(cfgetispeed(&s.tio), c.speed);
        }
    }
}

TEST(LineSettings, WhatLinuxCannotDoIsRefused)
{
    // The numeric cases sit just outside the accepted values: 4 and 9 around data sizes 5 to 8,
    // and parity 5 after the last valid code 4.
    const DCB cases[] = {
        Block(9600, DCB_fBinary, 8, 0, 1),                              // 1.5 stop bits
        Block(9600, DCB_fBinary, 8, 0, 3),
        Block(9600, DCB_fBinary | (3u << DCB_fRtsControlShift)),       // RTS toggle
        Block(9600, DCB_fBinary | (3u << DCB_fDtrControlShift)),
        Block(9600, DCB_fBinary, 4), Block(9600, DCB_fBinary, 9),
        Block(9600, DCB_fBinary, 8, 5),
        Block(0),                                                       // would hang up the line
    };
    for (const DCB& d : cases) {
        serial::detail::LineSettings s;
        EXPECT_EQ(serial::detail::BuildLineSettings(d, Cooked(), s), EINVAL)
            << "rate " << d.BaudRate << " flags 0x" << std::hex << d.Flags << std::dec << " bytes "
            << int(d.ByteSize) << " parity " << int(d.Parity) << " stop " << int(d.StopBits);
    }
}

// The total limit is multiplier times count plus constant, so 10 * 10 + 200 gives 300 ms. An
// interval of 0 or the maximum sets no gap limit. The maximum interval with both read totals zero
// means an immediate return, whatever the write timeouts hold.
TEST(ReadTimeouts, PlansFollowTheTimeoutRules)
{
    constexpr std::uint32_t M = 0xFFFFFFFF;
    struct Case {
        COMMTIMEOUTS t;
        std::uint32_t count;
        bool immediate, returnOnAny;
        // Empty means no limit at all, which is different from a limit of 0 ms.
        std::optional<std::uint64_t> total;
        std::optional<std::uint32_t> gap;
    } cases[] = {
        {{M, 0, 0, 100, 1000}, 10, true, false, {}, {}},
        {{M, M, 500, 0, 0}, 10, false, true, 500, {}},
        {{0, 0, 200, 0, 0}, 10, false, false, 200, {}},
        {{0, 10, 200, 0, 0}, 10, false, false, 300, {}},
        {{0, M, M, 0, 0}, M, false, false, std::uint64_t(M) * M + M, {}},  // no overflow
        {{50, 0, 0, 0, 0}, 10, false, false, {}, 50},
        {{50, 0, 100, 0, 0}, 10, false, false, 100, 50},
        {{M, 0, 100, 0, 0}, 10, false, false, 100, {}},
        {{0, 0, 0, 0, 0}, 10, false, false, {}, {}},  // waits for all bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.ReadIntervalTimeout << "/" << c.t.ReadTotalTimeoutMultiplier << "/"
                                        << c.t.ReadTotalTimeoutConstant << " count " << c.count);
        // The count matters only through the multiplier. In the largest case the sum is 2^64 -
        // 2^32, which still fits, provided the multiplication is done in 64 bits.
        const serial::detail::ReadPlan p = serial::detail::PlanRead(c.t, c.count);
        EXPECT_EQ(p.immediate, c.immediate);
        EXPECT_EQ(p.returnOnAny, c.returnOnAny);
        EXPECT_EQ(p.totalMs, c.total);
        EXPECT_EQ(p.gapMs, c.gap);
    }
}

TEST(LineCounters, GrowthBecomesErrorsAndEvents)
{
    using C = serial::detail::LineCounters;
    struct Case {
        // A pointer to member lets one loop body drive a different counter in each case.
        std::uint32_t C::*counter;
        // Modem line changes carry error 0 because they raise an event only. A break has its own
        // event instead of EV_ERR.
        std::uint32_t error, event;
    } cases[] = {
        {&C::frame, CE_FRAME, EV_ERR},     {&C::overrun, CE_OVERRUN, EV_ERR}, {&C::parity, CE_RXPARITY, EV_ERR},
        {&C::bufOverrun, CE_RXOVER, EV_ERR}, {&C::brk, CE_BREAK, EV_BREAK}, {&C::cts, 0, EV_CTS},
        {&C::dsr, 0, EV_DSR},              {&C::ring, 0, EV_RING},          {&C::dcd, 0, EV_RLSD},
    };
    for (const Case& c : cases) {
        for (std::uint32_t start : {0u, 0xFFFFFFFFu}) {  // a wrapping counter still counts
            C before, after;
            before.*c.counter = start;
            // Unsigned addition wraps 0xFFFFFFFF to 0, so the later value is the smaller one; a
            // plain "after is greater" test would miss this growth.
            after.*c.counter = start + 1;
            EXPECT_EQ(serial::detail::ErrorsBetween(before, after), c.error) << start;
            EXPECT_EQ(serial::detail::EventsBetween(before, after), c.event) << start;
            // Comparing a snapshot with itself shows that only a difference reports anything, not
            // a counter that is merely nonzero.
            EXPECT_EQ(serial::detail::ErrorsBetween(after, after), 0u);
            EXPECT_EQ(serial::detail::EventsBetween(after, after), 0u);
        }
    }
}
