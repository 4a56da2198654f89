/*
 * Checks the conversions between the serial settings and the texts shown for them, in both
 * directions. Round trips cover the range of each enumeration, and fixed samples pin the wording
 * itself, which a round trip alone would not notice changing. A table of inputs then goes through
 * all five parsers, and values outside the tables are turned into text.
 */
#include <gtest/gtest.h>

#include <string>

#include "serial/ComTexts.h"

namespace {

TEST(ComTexts, EveryValueRoundTripsThroughItsText)
{
    // The loops count from the first to the last enumerator. A text that its parser did not know
    // would come back as the default and fail for every value but the default itself.
    for (int i = brCustom; i <= br256000; ++i)
        EXPECT_EQ(StrToBaudRate(BaudRateToStr(TBaudRate(i))), TBaudRate(i)) << i;
    for (int i = sbOneStopBit; i <= sbTwoStopBits; ++i)
        EXPECT_EQ(StrToStopBits(StopBitsToStr(TStopBits(i))), TStopBits(i)) << i;
    for (int i = dbFive; i <= dbEight; ++i)
        EXPECT_EQ(StrToDataBits(DataBitsToStr(TDataBits(i))), TDataBits(i)) << i;
    for (int i = prNone; i <= prSpace; ++i)
        EXPECT_EQ(StrToParity(ParityToStr(TParityBits(i))), TParityBits(i)) << i;
    for (int i = fcHardware; i <= fcCustom; ++i)
        EXPECT_EQ(StrToFlowControl(FlowControlToStr(TFlowControl(i))), TFlowControl(i)) << i;
}

TEST(ComTexts, TablesHoldTheShownTexts)
{
    EXPECT_EQ(BaudRateToStr(brCustom), "Custom");
    EXPECT_EQ(BaudRateToStr(br9600), "9600");
    EXPECT_EQ(BaudRateToStr(br56000), "56000");
    EXPECT_EQ(BaudRateToStr(br256000), "256000");
    EXPECT_EQ(StopBitsToStr(sbOne5StopBits), "1.5");
    EXPECT_EQ(DataBitsToStr(dbFive), "5");
    EXPECT_EQ(ParityToStr(prSpace), "Space");
    EXPECT_EQ(FlowControlToStr(fcNone), "None");
    EXPECT_EQ(FlowControlToStr(fcCustom), "Custom");
}

// The expected values are plain ints so that one row can hold results of five different
// enumerations.
struct ParseCase {
    const char* text;
    int baud, stop, data, parity, flow;
};

// Unknown texts give each table's default; letter case is ignored; no trimming.
const ParseCase kParseCases[] = {
    {"9600", br9600, sbOneStopBit, dbEight, prNone, fcCustom},
    {"", br9600, sbOneStopBit, dbEight, prNone, fcCustom},
    {"garbage", br9600, sbOneStopBit, dbEight, prNone, fcCustom},
    {"custom", brCustom, sbOneStopBit, dbEight, prNone, fcCustom},
    {"CUSTOM", brCustom, sbOneStopBit, dbEight, prNone, fcCustom},
    {"115200", br115200, sbOneStopBit, dbEight, prNone, fcCustom},
    {" 115200", br9600, sbOneStopBit, dbEight, prNone, fcCustom},
    {"1.5", br9600, sbOne5StopBits, dbEight, prNone, fcCustom},
    {"2", br9600, sbTwoStopBits, dbEight, prNone, fcCustom},
    {"5", br9600, sbOneStopBit, dbFive, prNone, fcCustom},
    {"even", br9600, sbOneStopBit, dbEight, prEven, fcCustom},
    {"sPaCe", br9600, sbOneStopBit, dbEight, prSpace, fcCustom},
    {"none", br9600, sbOneStopBit, dbEight, prNone, fcNone},
    {"hardware", br9600, sbOneStopBit, dbEight, prNone, fcHardware},
    {"SOFTWARE", br9600, sbOneStopBit, dbEight, prNone, fcSoftware},
    // Only ASCII letters fold: a UTF-8 'ö' must not match an 'O' by accident.
    {"\xC3\xB6" "dd", br9600, sbOneStopBit, dbEight, prNone, fcCustom},
};

TEST(ComTexts, ParsingFindsTheFirstMatchIgnoringCaseElseTheDefault)
{
    // Each text goes to all five parsers, so a row also shows who must not recognise it: "2" is
    // two stop bits but leaves the other four at their defaults.
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StrToBaudRate(c.text), c.baud);
        EXPECT_EQ(StrToStopBits(c.text), c.stop);
        EXPECT_EQ(StrToDataBits(c.text), c.data);
        EXPECT_EQ(StrToParity(c.text), c.parity);
        EXPECT_EQ(StrToFlowControl(c.text), c.flow);
    }
}

TEST(ComTexts, ValueOutsideItsTableGivesEmptyText)
{
    // Both conversions have to check the range before reading a table. Parity has five texts, so 5
    // is the first value past its end.
    EXPECT_EQ(BaudRateToStr(TBaudRate(200)), "");
    EXPECT_EQ(ParityToStr(TParityBits(5)), "");
}

}  // namespace
