// Value codings: 80-bit extended, entities, integers, Booleans, enumerations, names.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "framework/Exceptions.h"
#include "serial/ComTypes.h"
#include "storage/Extended80.h"
#include "storage/JvAppXMLFileStorage.h"
#include "storage/ValueText.h"
#include "storage/XmlText.h"

using namespace storage::detail;

namespace {

// Comparing bits tells -0 from 0 and lets a NaN equal itself, neither of which == does.
std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The result starts at 42, a value no caller expects, so a decoder that reports success without
// storing anything is caught.
double FromText(const std::string& text, double old = 42.0)
{
    double v = old;
    EXPECT_EQ(ExtendedFromText(text, v), ExtendedText::Value) << text;
    return v;
}

}  // namespace

// The text is ten bytes, lowest first: a 64-bit significand with its leading 1 stored, then the
// sign and a 15-bit exponent biased by 16383. For 5000 the exponent 400B is 16395, so 12, and the
// significand starts 9C40, which is 40000 / 32768; times 4096 that is 5000.
TEST(Extended80, EncodesAndRoundTripsEveryKindOfDouble)
{
    // Denormal doubles are normal numbers in the wider format. The smallest has exponent 3BCD,
    // 15309 - 16383 = -1074, and a significand of exactly 1, so the encoder must normalise and the
    // decoder must shift back.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "0000000000000080FF3F"},
        {5000.0, "000000000000409C0B40"},
        {65000.0, "000000000000E8FD0E40"},
        {0.0, "00000000000000000000"},
        {-0.0, "00000000000000000080"},
        {0.5, "0000000000000080FE3F"},
        {-2.5, "00000000000000A000C0"},
        {1.0 / 3, "00A8AAAAAAAAAAAAFD3F"},
        {1e-310, "00005831875B4493F93B"},                                     // denormal
        {std::numeric_limits<double>::denorm_min(), "0000000000000080CD3B"},  // smallest denormal
        {std::numeric_limits<double>::min(), "0000000000000080013C"},
        {std::numeric_limits<double>::max(), "00F8FFFFFFFFFFFFFE43"},
        {std::numeric_limits<double>::infinity(), "0000000000000080FF7F"},
        {-std::numeric_limits<double>::infinity(), "0000000000000080FFFF"},
        {std::numeric_limits<double>::quiet_NaN(), "00000000000000C0FF7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtendedToText(c.value), c.text) << c.value;
        // Bit-exact back, so -0 and the NaN keep their sign and payload.
        EXPECT_EQ(Bits(FromText(c.text)), Bits(c.value)) << c.text;
    }
}

// A double keeps 53 of the 64 significand bits, so 11 are dropped and half a unit is hex 400. The
// low bytes 0004 are exactly that half, and 1.0 stays because it is even. 000C is one and a half
// units and goes up to two.
TEST(Extended80, DecodingRoundsToNearestEvenAndCatchesInvalidEncodings)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"FFFFFFFFFFFFFFFFFF3F", 2.0},                      // rounding carries into the exponent
        {"0004000000000080FF3F", 1.0},                      // tie, stays even
        {"000C000000000080FF3F", 0x1.0000000000002p+0},     // tie, rounds up to even
        {"FFFFFFFFFFFFFFFFFE43", inf},                      // rounds beyond the largest double
        {"0000000000000080FF5F", inf},                      // far beyond
        {"FFFFFFFFFFFFFFFFCD3B", 0x0.0000000000002p-1022},  // denormal result rounded up
        {"0000000000000080CC3B", 0.0},                      // half the smallest denormal: tie to 0
        {"0000000000000080013B", 0.0},                      // far below
        {"00000000000000800000", 0.0},                      // x87 pseudo-denormal, tiny
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bits(FromText(c.text)), Bits(c.value)) << c.text;
    // The leading bit is clear although the exponent is not zero. These tests ask only for a NaN,
    // not for a particular payload.
    EXPECT_TRUE(std::isnan(FromText("0100000000000000FF3F")));  // unnormal
    EXPECT_TRUE(std::isnan(FromText("0000000000000000FFFF")));  // pseudo-infinity
    // The one bit that marks this as a NaN is the lowest of the significand, among the 11 dropped.
    // Plain rounding would lose it and turn the value into infinity.
    EXPECT_TRUE(std::isnan(FromText("0100000000000080FF7F")));  // signalling NaN stays a NaN
}

// Text made of hex digits alone is taken as bytes even if it looks decimal, so "5000" is two bytes
// and keeps the old value, while the point in "5000.5" makes it decimal. An odd number of digits
// gets a leading zero.
TEST(ExtendedText, ReadsHexThenDecimalAndKeepsTheOldValueOtherwise)
{
    const struct {
        const char* text;
        ExtendedText result;
        double value;
    } cases[] = {
        {"000000000000409C0B40", ExtendedText::Value, 5000.0},
        {"000000000000409c0b40", ExtendedText::Value, 5000.0},  // lower case hex
        {"00000000000409C0B40", ExtendedText::Value, 5000.0},   // 19 digits: a leading "0"
        {"5000", ExtendedText::KeepOld, 42.0},                  // two bytes only
        {"", ExtendedText::KeepOld, 42.0},
        {"000000000000409C0B4000", ExtendedText::KeepOld, 42.0},  // eleven bytes
        {"5000.5", ExtendedText::Value, 5000.5},                  // not hex: decimal
        {" -12 ", ExtendedText::Value, -12.0},
        {"1,5", ExtendedText::Invalid, 42.0},  // the C locale's separator only
        {"port", ExtendedText::Invalid, 42.0},
        {"0x10", ExtendedText::Invalid, 42.0},
    };
    for (const auto& c : cases) {
        // Starts afresh for every row, so KeepOld and Invalid must both leave 42 in place.
        double v = 42.0;
        EXPECT_EQ(ExtendedFromText(c.text, v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(XmlText, EncodesToSevenBitTextAndDecodesBackExactly)
{
    // Covers every byte value, including NUL and the control characters, which a string object
    // carries without ending early.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string encoded = EncodeXmlText(all);
    for (char c : encoded) {
        EXPECT_LT(static_cast<unsigned char>(c), 128);
        EXPECT_NE(c, '<');
        EXPECT_NE(c, '"');
    }
    EXPECT_EQ(DecodeXmlText(encoded), all);
    EXPECT_EQ(EncodeXmlText("a\"&'<>\xE9\xFF"), "a&quot;&amp;&apos;&lt;&gt;&#xE9;&#xFF;");
    EXPECT_EQ(EncodeXmlText("0.0.0.0"), "0.0.0.0");
}

// What is not a known reference stays as written: unknown names, missing digits, a missing
// semicolon, or a number above 255. The twenty nines would overflow 64 bits and must not wrap into
// a byte. In "&&amp;&" the first ampersand stands alone, and scanning has to resume right behind
// it to find the reference.
TEST(XmlText, DecodesEntitiesInAnyCaseAndNumbersToSingleBytes)
{
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"&AMP;&Lt;&gT;&quot;&APOS;", "&<>\"'"},
        {"&#65;&#x41;&#X41;&#x0041;", "AAAA"},
        {"&#233;&#xe9;&#255;", "\xE9\xE9\xFF"},
        {"a&#0;b", std::string("a\0b", 3)},
        {"&#256; &#x100; &#99999999999999999999;", "&#256; &#x100; &#99999999999999999999;"},  // not a byte
        {"&nbsp; &copy; & &; &#; &#x; &#xG1; &#12", "&nbsp; &copy; & &; &#; &#x; &#xG1; &#12"},
        {"&&amp;&", "&&&"},
        {"&amp;amp;", "&amp;"},  // decoded once only
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeXmlText(c.in), c.out) << c.in;
}

TEST(ValueText, IntegersBooleansAndEnumerations)
{
    EXPECT_EQ(IntegerFromText("7"), 7);
    EXPECT_EQ(IntegerFromText(" -1 "), -1);
    EXPECT_EQ(IntegerFromText("+3"), 3);
    EXPECT_EQ(IntegerFromText("2147483647"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int and the minus sign is
    // applied after the literal is read.
    EXPECT_EQ(IntegerFromText("-2147483648"), -2147483647 - 1);
    // Numbers one past either limit give no value instead of wrapping, and trailing characters
    // spoil the whole text.
    for (const char* bad : {"", "2147483648", "-2147483649", "seven", "7x", "1.5", "0x10", "++1"})
        EXPECT_EQ(IntegerFromText(bad), std::nullopt) << bad;

    // The word lists are tried without regard to case or outer blanks. Other text counts as a
    // number, true unless zero, so "0.5" is true; words in neither list, "nan" and empty text are
    // false.
    const struct {
        const char* text;
        bool value;
    } booleans[] = {
        {"TRUE", true}, {"yes", true}, {"Y", true}, {"y", true}, {" Yes ", true}, {"1", true}, {"-3", true},
        {"0.5", true}, {"FALSE", false}, {"no", false}, {"n", false}, {"0", false}, {"0.0", false},
        {"ja", false}, {"on", false}, {"", false}, {"nan", false},
    };
    for (const auto& b : booleans)
        EXPECT_EQ(BooleanFromText(b.text, "TRUE, YES, Y", "FALSE, NO, N"), b.value) << b.text;
    EXPECT_EQ(FirstWord("TRUE, YES, Y"), "TRUE");
    EXPECT_EQ(FirstWord(" FALSE ,NO"), "FALSE");

    // The serial port's name table follows its member order.
    static_assert(brCustom == 0 && br9600 == 7 && br256000 == 15);
    // br256000 is 15, so 16 names leave no member without one, and a table index can serve as the
    // enumerator's value.
    ASSERT_EQ(std::size(BaudRateNames), 16u);
    // Digits mean an index, not a rate: "7" is br9600, but "9600" is far out of range and gives no
    // value.
    const struct {
        const char* text;
        std::optional<int> value;
    } enums[] = {
        {"br9600", br9600}, {"BR115200", br115200}, {"brCustom", brCustom}, {"br256000", br256000},
        {"7", br9600}, {"15", br256000}, {"0", brCustom}, {"16", std::nullopt}, {"-1", std::nullopt},
        {"br9601", std::nullopt}, {"9600", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& e : enums)
        EXPECT_EQ(EnumerationFromText(e.text, BaudRateNames), e.value) << e.text;
}

TEST(ValueText, ElementPathsKeepNameCharactersAndRefuseWhiteSpace)
{
    using Path = std::vector<std::string>;
    EXPECT_EQ(ElementPath("mainfrm\\FormVersion", "_", ""), (Path{"mainfrm", "FormVersion"}));
    EXPECT_EQ(ElementPath("mainfrm\\", "_", ""), (Path{"mainfrm"}));
    // Leading, trailing and doubled backslashes make no empty elements, while dots, hyphens,
    // colons and underscores inside a name are kept.
    EXPECT_EQ(ElementPath("\\a\\\\b.c-d:e_f\\", "_", ""), (Path{"a", "b.c-d:e_f"}));
    // A forward slash is no separator: it is replaced like the byte E9 and the brackets, one
    // underscore for each.
    EXPECT_EQ(ElementPath("a/b\xE9(c)", "_", ""), (Path{"a_b__c_"}));
    // The third argument stands in for white space, separately from the one for other characters.
    EXPECT_EQ(ElementPath("a b", "_", "-"), (Path{"a-b"}));
    for (const char* bad : {"a b", "mainfrm\\x\ty", "a\nb"})
        EXPECT_THROW(ElementPath(bad, "_", ""), Exception) << bad;
    // Names our writer could not read back.
    for (const char* bad : {"1abc", "mainfrm\\-x", ".x"})
        EXPECT_THROW(ElementPath(bad, "_", ""), Exception) << bad;
}
