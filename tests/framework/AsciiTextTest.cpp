// The shared ASCII helpers, by table.
#include <gtest/gtest.h>

#include "framework/AsciiText.h"

// Checks the ASCII helpers at the edges of their ranges: hex digits, case folding of letters only,
// and numbers that must fill the whole text.
TEST(AsciiText, HexDigitsBothWays)
{
    for (int v = 0; v < 256; ++v) {
        std::string two;
        AppendHexByte(two, static_cast<std::uint8_t>(v));
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(HexDigitValue(two[0]) * 16 + HexDigitValue(two[1]), v) << two;
    }
    EXPECT_EQ(HexDigitValue('f'), 15);
    // These stand directly beside the digit and letter ranges, such as '/' before '0' and 'G'
    // after 'F'. The last is negative where char is signed.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC4'})
        EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(AsciiText, CaseFoldsOnlyAsciiLetters)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"br9600", "BR9600", true}, {"None", "nONE", true}, {"", "", true},     {"a", "ab", false},
        {"@[", "`{", false},  // neighbours of the letters do not fold
        {"\xE4", "\xC4", false},  // Latin-1 a/A umlaut compare as bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(AsciiText, WholeNumberTakesTheWholeTextOrNothing)
{
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    EXPECT_EQ(WholeNumber<int>("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(WholeNumber<int>("2147483647"), 2147483647);
    for (const char* bad : {"", " 1", "1 ", "+1", "2147483648", "1x", "0x10"})
        EXPECT_EQ(WholeNumber<int>(bad), std::nullopt) << bad;
    EXPECT_EQ(WholeNumber<unsigned>("fF", 16), 255u);
    EXPECT_EQ(WholeNumber<unsigned>("-1", 10), std::nullopt);
    EXPECT_EQ(WholeNumber<double>("1.5e3"), 1500.0);
    // Parsing stops at the comma, and the rest left over makes the result empty.
    EXPECT_EQ(WholeNumber<double>("1,5"), std::nullopt);
}
