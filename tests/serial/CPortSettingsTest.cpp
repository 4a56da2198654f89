// Settings of the port and what reaches the device: control block, time-outs, queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "serial/EComPort.h"
#include "tests/serial/PortTestSupport.h"

namespace {

TEST(PortSettings, DefaultsOfANewPort)
{
    TComPort port(nullptr);
    EXPECT_EQ(port.BaudRate(), br9600);
    EXPECT_EQ(port.CustomBaudRate(), 9600);
    EXPECT_EQ(port.Port(), "COM1");
    EXPECT_EQ(port.DataBits(), dbEight);
    EXPECT_EQ(port.StopBits(), sbOneStopBit);
    EXPECT_EQ(port.Parity().Bits(), prNone);
    EXPECT_FALSE(port.Parity().Check());
    EXPECT_EQ(port.FlowControl().FlowControl(), fcNone);
    EXPECT_EQ(port.Events(), AllComEvents);
    EXPECT_EQ(port.SyncMethod(), smThreadSync);
    EXPECT_EQ(port.Buffer().InputSize(), 1024);
    EXPECT_EQ(port.Buffer().OutputSize(), 1024);
    const TComTimeouts& t = port.Timeouts();
    EXPECT_EQ(std::vector<int>({t.ReadInterval(), t.ReadTotalMultiplier(), t.ReadTotalConstant(),
                                t.WriteTotalMultiplier(), t.WriteTotalConstant()}),
              std::vector<int>({-1, 0, 0, 100, 1000}));
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(port.Parity().ComPort(), &port);
    EXPECT_EQ(port.Buffer().ComPort(), &port);
}

TEST(PortSettings, OpeningWritesQueuesControlBlockAndTimeoutsInOrder)
{
    FakePort f;
    f.port.OpenPort();
    auto log = f.devices.Log();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
              std::vector<std::string>({"Open COM1", "SetupComm 1024 1024", "SetCommState", "SetCommTimeouts",
                                        "SetCommMask 0x5FF"}));

    ASSERT_EQ(f.devices.ControlBlocks().size(), 1u);
    DCB d = f.devices.ControlBlocks()[0];
    EXPECT_EQ(d.DCBlength, 28u);
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.Flags, 0x00000001u);
    EXPECT_EQ(d.XonLim, 256);
    EXPECT_EQ(d.XoffLim, 256);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.ErrorChar, 0);
    EXPECT_EQ(d.EofChar, 0);
    EXPECT_EQ(d.EvtChar, 0);

    ASSERT_EQ(f.devices.Timeouts().size(), 1u);
    COMMTIMEOUTS t = f.devices.Timeouts()[0];
    EXPECT_EQ(t.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
}

// One change on an open port, and the control block it must produce.
struct BlockCase {
    const char* name;
    std::function<void(TComPort&)> change;
    std::function<void(const DCB&)> check;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class ControlBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ControlBlock, RewrittenOnAnOpenPort)
{
    FakePort f;
    f.port.OpenPort();
    f.devices.ClearLog();
    GetParam().change(f.port);
    auto blocks = f.devices.ControlBlocks();
    ASSERT_FALSE(blocks.empty());
    GetParam().check(blocks.back());
    // The same block is what the port's settings give.
    EXPECT_EQ(blocks.back().Flags, BuildControlBlock(f.port.ControlBlockSettings()).Flags);
}

auto Flags(std::uint32_t expected)
{
    return [expected](const DCB& d) { EXPECT_EQ(d.Flags, expected) << std::hex << d.Flags; };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlBlock,
    ::testing::Values(
        BlockCase{"hardware", [](TComPort& p) { p.FlowControl().SetFlowControl(fcHardware); }, Flags(0x2005)},
        BlockCase{"software", [](TComPort& p) { p.FlowControl().SetFlowControl(fcSoftware); }, Flags(0x0301)},
        BlockCase{"none_after_hardware",
                  [](TComPort& p) {
                      p.FlowControl().SetFlowControl(fcHardware);
                      p.FlowControl().SetFlowControl(fcNone);
                  },
                  Flags(0x0001)},
        BlockCase{"hardware_plus_dtr_dsr",
                  [](TComPort& p) {
                      p.FlowControl().SetFlowControl(fcHardware);
                      p.FlowControl().SetControlDTR(dtrHandshake);
                      p.FlowControl().SetOutDSRFlow(true);
                      EXPECT_EQ(p.FlowControl().FlowControl(), fcHardware);
                  },
                  Flags(0x202D)},
        BlockCase{"custom_rewrites_unchanged", [](TComPort& p) { p.FlowControl().SetFlowControl(fcCustom); },
                  Flags(0x0001)},
        BlockCase{"replace_without_check",
                  [](TComPort& p) {
                      p.Parity().SetReplaceChar('?');
                      p.Parity().SetReplace(true);
                  },
                  [](const DCB& d) {
                      EXPECT_EQ(d.Flags, 0x0001u);
                      EXPECT_EQ(d.ErrorChar, 0);
                  }},
        BlockCase{"replace_with_check",
                  [](TComPort& p) {
                      p.Parity().SetReplaceChar(0x3F);
                      p.Parity().SetReplace(true);
                      p.Parity().SetCheck(true);
                  },
                  [](const DCB& d) {
                      EXPECT_EQ(d.Flags, 0x0403u);
                      EXPECT_EQ(d.ErrorChar, 0x3F);
                  }},
        BlockCase{"discard_null", [](TComPort& p) { p.SetDiscardNull(true); }, Flags(0x0801)},
        BlockCase{"rts_toggle_dtr_enable_and_switches",
                  [](TComPort& p) {
                      p.FlowControl().SetControlRTS(rtsToggle);
                      p.FlowControl().SetControlDTR(dtrEnable);
                      p.FlowControl().SetDSRSensitivity(true);
                      p.FlowControl().SetTxContinueOnXoff(true);
                  },
                  Flags(0x30D1)},
        BlockCase{"custom_rate",
                  [](TComPort& p) {
                      p.SetCustomBaudRate(31250);
                      p.SetBaudRate(brCustom);
                  },
                  [](const DCB& d) { EXPECT_EQ(d.BaudRate, 31250u); }},
        BlockCase{"table_rate", [](TComPort& p) { p.SetBaudRate(br256000); },
                  [](const DCB& d) { EXPECT_EQ(d.BaudRate, 256000u); }},
        BlockCase{"framing",
                  [](TComPort& p) {
                      p.SetDataBits(dbSeven);
                      p.SetStopBits(sbTwoStopBits);
                      p.Parity().SetBits(prSpace);
                      p.SetEventChar('\n');
                      p.FlowControl().SetXonChar('A');
                      p.FlowControl().SetXoffChar('B');
                  },
                  [](const DCB& d) {
                      EXPECT_EQ(d.ByteSize, 7);
                      EXPECT_EQ(d.StopBits, 2);
                      EXPECT_EQ(d.Parity, 4);
                      EXPECT_EQ(d.EvtChar, '\n');
                      EXPECT_EQ(d.XonChar, 'A');
                      EXPECT_EQ(d.XoffChar, 'B');
                  }},
        // The limits follow the input queue, though only SetupComm is re-applied by its setter.
        BlockCase{"limits_follow_input_size",
                  [](TComPort& p) {
                      p.Buffer().SetInputSize(4096);
                      p.SetDataBits(dbSix);
                  },
                  [](const DCB& d) {
                      EXPECT_EQ(d.XonLim, 1024);
                      EXPECT_EQ(d.XoffLim, 1024);
                  }},
        BlockCase{"limits_keep_low_16_bits",
                  [](TComPort& p) {
                      p.Buffer().SetInputSize(0x50000);
                      p.SetDataBits(dbSix);
                  },
                  [](const DCB& d) { EXPECT_EQ(d.XonLim, 0x4000); }}),
    [](const auto& row) { return std::string(row.param.name); });

// Settings, and every field of the block they give; a row lists only what differs from the defaults.
TEST(ControlBlockOfSettings, EveryFieldFromTheSettings)
{
    struct Case {
        const char* name;
        std::function<void(TControlBlockSettings&)> set;
        std::function<void(DCB&)> expect;
    } cases[] = {
        {"defaults", [](TControlBlockSettings&) {}, [](DCB&) {}},
        {"table rate", [](TControlBlockSettings& s) { s.baudRate = br110; }, [](DCB& d) { d.BaudRate = 110; }},
        {"custom rate unchanged",
         [](TControlBlockSettings& s) {
             s.baudRate = brCustom;
             s.customBaudRate = 123457;
         },
         [](DCB& d) { d.BaudRate = 123457; }},
        {"custom rate ignored for a table rate", [](TControlBlockSettings& s) { s.customBaudRate = 31250; },
         [](DCB&) {}},
        {"five data bits, two stop bits, mark",
         [](TControlBlockSettings& s) {
             s.dataBits = dbFive;
             s.stopBits = sbTwoStopBits;
             s.parity.SetBits(prMark);
         },
         [](DCB& d) {
             d.ByteSize = 5;
             d.StopBits = 2;
             d.Parity = 3;
         }},
        {"one and a half stop bits", [](TControlBlockSettings& s) { s.stopBits = sbOne5StopBits; },
         [](DCB& d) { d.StopBits = 1; }},
        {"check without replace", [](TControlBlockSettings& s) { s.parity.SetCheck(true); },
         [](DCB& d) { d.Flags |= DCB_fParity; }},
        {"replace without check",
         [](TControlBlockSettings& s) {
             s.parity.SetReplace(true);
             s.parity.SetReplaceChar('#');
         },
         [](DCB&) {}},
        {"check and replace",
         [](TControlBlockSettings& s) {
             s.parity.SetCheck(true);
             s.parity.SetReplace(true);
             s.parity.SetReplaceChar('#');
         },
         [](DCB& d) {
             d.Flags |= DCB_fParity | DCB_fErrorChar;
             d.ErrorChar = '#';
         }},
        {"every flow switch",
         [](TControlBlockSettings& s) {
             TComFlowControl& f = s.flowControl;
             f.SetOutCTSFlow(true);
             f.SetOutDSRFlow(true);
             f.SetControlDTR(dtrHandshake);
             f.SetControlRTS(rtsToggle);
             f.SetXonXoffOut(true);
             f.SetXonXoffIn(true);
             f.SetDSRSensitivity(true);
             f.SetTxContinueOnXoff(true);
             f.SetXonChar('Q');
             f.SetXoffChar('S');
         },
         [](DCB& d) {
             d.Flags = 0x33ED;
             d.XonChar = 'Q';
             d.XoffChar = 'S';
         }},
        {"discard null and event char",
         [](TControlBlockSettings& s) {
             s.discardNull = true;
             s.eventChar = '\r';
         },
         [](DCB& d) {
             d.Flags |= DCB_fNull;
             d.EvtChar = '\r';
         }},
        {"limits truncate toward zero", [](TControlBlockSettings& s) { s.inputSize = 1023; },
         [](DCB& d) { d.XonLim = d.XoffLim = 255; }},
        {"limits of a negative size", [](TControlBlockSettings& s) { s.inputSize = -7; },
         [](DCB& d) { d.XonLim = d.XoffLim = 0xFFFF; }},
        {"limits keep the low 16 bits", [](TControlBlockSettings& s) { s.inputSize = 0x50000; },
         [](DCB& d) { d.XonLim = d.XoffLim = 0x4000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TControlBlockSettings settings;
        c.set(settings);
        DCB expected;
        expected.DCBlength = 28;
        expected.BaudRate = 9600;
        expected.Flags = DCB_fBinary;
        expected.XonLim = expected.XoffLim = 256;
        expected.ByteSize = 8;
        expected.XonChar = 0x11;
        expected.XoffChar = 0x13;
        c.expect(expected);
        const DCB d = BuildControlBlock(settings);
        EXPECT_EQ(d.DCBlength, expected.DCBlength);
        EXPECT_EQ(d.BaudRate, expected.BaudRate);
        EXPECT_EQ(d.Flags, expected.Flags) << std::hex << d.Flags;
        EXPECT_EQ(d.wReserved, 0);
        EXPECT_EQ(d.XonLim, expected.XonLim);
        EXPECT_EQ(d.XoffLim, expected.XoffLim);
        EXPECT_EQ(d.ByteSize, expected.ByteSize);
        EXPECT_EQ(d.Parity, expected.Parity);
        EXPECT_EQ(d.StopBits, expected.StopBits);
        EXPECT_EQ(d.XonChar, expected.XonChar);
        EXPECT_EQ(d.XoffChar, expected.XoffChar);
        EXPECT_EQ(d.ErrorChar, expected.ErrorChar);
        EXPECT_EQ(d.EofChar, 0);
        EXPECT_EQ(d.EvtChar, expected.EvtChar);
        EXPECT_EQ(d.wReserved1, 0);
    }
}

TEST(PortSettings, FlowControlPresetsReadBack)
{
    struct Case {
        TRTSFlowControl rts;
        bool cts, xin, xout;
        TFlowControl expected;
    } cases[] = {
        {rtsHandshake, true, false, false, fcHardware}, {rtsDisable, false, true, true, fcSoftware},
        {rtsDisable, false, false, false, fcNone},      {rtsEnable, false, false, false, fcCustom},
        {rtsHandshake, true, true, false, fcCustom},    {rtsDisable, false, true, false, fcCustom},
    };
    for (const Case& c : cases) {
        TComFlowControl fc;
        fc.SetControlRTS(c.rts);
        fc.SetOutCTSFlow(c.cts);
        fc.SetXonXoffIn(c.xin);
        fc.SetXonXoffOut(c.xout);
        EXPECT_EQ(fc.FlowControl(), c.expected) << int(c.rts) << c.cts << c.xin << c.xout;
    }
    // A preset leaves the other six fields alone.
    TComFlowControl fc;
    fc.SetControlDTR(dtrHandshake);
    fc.SetXonChar('x');
    fc.SetFlowControl(fcSoftware);
    EXPECT_EQ(fc.ControlDTR(), dtrHandshake);
    EXPECT_EQ(fc.XonChar(), 'x');
}

TEST(PortSettings, BufferSizesLowerPositiveOddValues)
{
    struct Case {
        int set, stored;
    } cases[] = {{1025, 1024}, {7, 6}, {-3, -3}, {0, 0}, {1, 0}, {2048, 2048}};
    for (const Case& c : cases) {
        TComBuffer b;
        b.SetInputSize(c.set);
        b.SetOutputSize(c.set);
        EXPECT_EQ(b.InputSize(), c.stored) << c.set;
        EXPECT_EQ(b.OutputSize(), c.stored) << c.set;
    }
    // Compared before rounding: 1025 over a stored 1024 still reaches the device.
    FakePort f;
    f.port.OpenPort();
    f.devices.ClearLog();
    f.port.Buffer().SetInputSize(1025);
    EXPECT_EQ(f.devices.Log(), std::vector<std::string>({"SetupComm 1024 1024"}));
}

TEST(PortSettings, TimeoutsPassAsUnsignedPatterns)
{
    FakePort f;
    f.port.OpenPort();
    f.port.Timeouts().SetReadTotalConstant(-2);
    f.port.Timeouts().SetWriteTotalMultiplier(7);
    COMMTIMEOUTS t = f.devices.Timeouts().back();
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0xFFFFFFFEu);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 7u);
    EXPECT_EQ(f.devices.Timeouts().size(), 3u);
}

TEST(PortSettings, UnchangedScalarsMakeNoDeviceCall)
{
    FakePort f;
    f.port.OpenPort();
    f.devices.ClearLog();
    f.port.SetBaudRate(br9600);
    f.port.SetCustomBaudRate(9600);
    f.port.SetPort("COM1");
    f.port.SetStopBits(sbOneStopBit);
    f.port.SetDataBits(dbEight);
    f.port.SetDiscardNull(false);
    f.port.SetEventChar(0);
    f.port.SetSyncMethod(smThreadSync);
    f.port.SetEvents({evRxChar});  // taken only at the next open
    f.port.Parity().SetBits(prNone);
    f.port.Parity().SetCheck(false);
    f.port.FlowControl().SetXonChar(0x11);
    f.port.Timeouts().SetReadInterval(-1);
    f.port.Buffer().SetOutputSize(1024);
    EXPECT_TRUE(f.devices.Log().empty());
}

TEST(PortSettings, ObjectSettersAlwaysReapply)
{
    FakePort f;
    f.port.OpenPort();
    struct Case {
        std::function<void()> set;
        const char* call;
    } cases[] = {
        {[&] { f.port.SetParity(f.port.Parity()); }, "SetCommState"},
        {[&] { f.port.SetFlowControl(TComFlowControl()); }, "SetCommState"},
        {[&] { f.port.SetBuffer(TComBuffer()); }, "SetupComm 1024 1024"},
        {[&] { f.port.SetTimeouts(TComTimeouts()); }, "SetCommTimeouts"},
    };
    for (const Case& c : cases) {
        f.devices.ClearLog();
        c.set();
        EXPECT_EQ(f.devices.Log(), std::vector<std::string>({c.call}));
    }
    // The copy takes values only; the port keeps its own object and back-reference.
    TComParity odd;
    odd.SetBits(prOdd);
    f.port.SetParity(odd);
    EXPECT_EQ(f.port.Parity().Bits(), prOdd);
    EXPECT_EQ(f.port.Parity().ComPort(), &f.port);
    EXPECT_EQ(odd.ComPort(), nullptr);
    EXPECT_EQ(f.devices.ControlBlocks().back().Parity, 1);
}

TEST(PortSettings, ClosedPortOnlyStores)
{
    FakePort f;
    f.port.SetBaudRate(br115200);
    f.port.FlowControl().SetFlowControl(fcHardware);
    f.port.Buffer().SetInputSize(4096);
    f.port.SetTimeouts(TComTimeouts());
    EXPECT_TRUE(f.devices.Log().empty());
    f.port.OpenPort();
    EXPECT_EQ(f.devices.ControlBlocks().at(0).BaudRate, 115200u);
    EXPECT_EQ(f.devices.ControlBlocks().at(0).Flags, 0x2005u);
    EXPECT_EQ(f.devices.Calls("SetupComm"), std::vector<std::string>({"SetupComm 4096 1024"}));
}

TEST(PortSettings, RefusedSettingDuringOpenClosesTheHandle)
{
    struct Case {
        const char* op;
        int code;
    } cases[] = {{"SetupComm", CError_SetupComFailed},
                 {"SetCommState", CError_SetStateFailed},
                 {"SetCommTimeouts", CError_TimeoutsFailed}};
    for (const Case& c : cases) {
        Journal j;
        FakePort f;
        j.Attach(f.port);
        f.devices.Fail(c.op, 1, EINVAL);
        try {
            f.port.OpenPort();
            ADD_FAILURE() << c.op << " refused, yet the port opened";
        } catch (const EComPort& e) {
            EXPECT_EQ(e.ErrorCode(), c.code);
            EXPECT_EQ(e.WinErrorCode(), EINVAL);
            EXPECT_EQ(e.Message(), ComErrorMessage(c.code) + " (win error code: 22)");
        }
        EXPECT_FALSE(f.port.Connected());
        EXPECT_FALSE(f.devices.IsOpen());
        auto log = f.devices.Log();
        EXPECT_EQ(log.back(), "Close") << c.op;
        EXPECT_EQ(log[log.size() - 2].rfind(c.op, 0), 0u) << "nothing after the refused call";
        EXPECT_EQ(j.Entries(), std::vector<std::string>({"BeforeOpen"}));
    }
}

TEST(PortSettings, RefusedSettingOnAnOpenPortKeepsTheNewValue)
{
    FakePort f;
    f.port.OpenPort();
    f.devices.Fail("SetCommState", 1, EIO);
    try {
        f.port.SetBaudRate(br19200);
        ADD_FAILURE() << "no exception";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_SetStateFailed);
        EXPECT_EQ(e.WinErrorCode(), EIO);
    }
    EXPECT_EQ(f.port.BaudRate(), br19200);
    EXPECT_TRUE(f.port.Connected());

    f.devices.Fail("SetupComm", 1, EIO);
    EXPECT_THROW(f.port.Buffer().SetOutputSize(512), EComPort);
    EXPECT_EQ(f.port.Buffer().OutputSize(), 512);
    f.devices.Fail("SetCommTimeouts", 1, EIO);
    EXPECT_THROW(f.port.Timeouts().SetReadInterval(5), EComPort);
    EXPECT_EQ(f.port.Timeouts().ReadInterval(), 5);
    EXPECT_TRUE(f.port.Connected());
}

TEST(PortSettings, MaskAndErrorConversions)
{
    struct Case {
        TComEvent event;
        std::uint32_t bit;
    } cases[] = {{evRxChar, 0x0001}, {evTxEmpty, 0x0004}, {evRxFlag, 0x0002}, {evRing, 0x0100},
                 {evBreak, 0x0040},  {evCTS, 0x0008},     {evDSR, 0x0010},    {evError, 0x0080},
                 {evRLSD, 0x0020},   {evRx80Full, 0x0400}};
    for (const Case& c : cases) {
        EXPECT_EQ(EventsToMask({c.event}), c.bit);
        EXPECT_EQ(MaskToEvents(c.bit), TComEvents({c.event}));
    }
    EXPECT_EQ(EventsToMask(AllComEvents), 0x05FFu);
    EXPECT_EQ(MaskToEvents(0xFFFFFFFF), AllComEvents);  // unknown bits ignored
    EXPECT_TRUE(MaskToEvents(0x0200).Empty());

    struct ErrCase {
        std::uint32_t flag;
        TComError error;
    } errs[] = {{0x0008, ceFrame}, {0x0004, ceRxParity}, {0x0002, ceOverrun}, {0x0010, ceBreak},
                {0x0400, ceIO},    {0x8000, ceMode},     {0x0001, ceRxOver},  {0x0100, ceTxFull}};
    for (const ErrCase& c : errs)
        EXPECT_EQ(ErrorsFromFlags(c.flag, true), TComErrors({c.error})) << std::hex << c.flag;
    EXPECT_TRUE(ErrorsFromFlags(CE_RXPARITY, false).Empty());
    EXPECT_TRUE(ErrorsFromFlags(0x0020 | 0x0200 | 0x0800, true).Empty());
}

}  // namespace
