/*
 * Tests the listing of serial ports with scripted sources and once with the machine's own. A fake
 * source is in force for as long as its object lives, so the tests scope it tightly and call the
 * listing inside that scope. Success replaces the caller's list with sorted names; failure throws
 * and leaves it untouched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "serial/EComPort.h"
#include "serial/EnumComPorts.h"
#include "tests/selectors/FakeComPorts.h"

namespace {

// Starts with an entry that matches no expected list, so a listing that appended instead of
// replacing would fail.
QStringList Enum()
{
    QStringList list{"stale"};
    EnumComPorts(list);
    return list;
}

struct SortCase {
    std::vector<std::string> given;
    QStringList expected;
};

TEST(EnumComPorts, SortsIgnoringCaseCharacterByCharacterKeepingDuplicates)
{
    // Digits are compared as characters: COM10 sorts before COM2 because 1 comes before 2 at the
    // fourth place.
    const SortCase cases[] = {
        {{"COM2", "com3", "COM10", "COM1"}, {"COM1", "COM10", "COM2", "com3"}},
        {{"COM1", "COM10", "COM2", "com3"}, {"COM1", "COM10", "COM2", "com3"}},
        {{"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0"},
         {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB10", "/dev/ttyUSB2"}},
        {{"COM3", "COM1", "COM3"}, {"COM1", "COM3", "COM3"}},
        // Equal but for case: both kept, in the order found.
        {{"com1", "COM1"}, {"com1", "COM1"}},
        {{}, {}},
    };
    for (const SortCase& c : cases) {
        FakeComPorts ports(c.given);
        EXPECT_EQ(Enum(), c.expected) << c.expected.join(',').toStdString();
    }
}

TEST(EnumComPorts, FailureRaisesRegistryErrorAndLeavesTheListAlone)
{
    // The fake has both a name and an error; the error has to win, and COM1 must not reach the
    // list.
    FakeComPorts ports({"COM1"}, ENOENT);
    QStringList list{"kept"};
    try {
        EnumComPorts(list);
        FAIL() << "no exception";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_RegError);
        EXPECT_EQ(e.WinErrorCode(), ENOENT);
        EXPECT_EQ(e.Message(), "Registry error (win error code: " + std::to_string(ENOENT) + ")");
    }
    EXPECT_EQ(list, QStringList{"kept"});
}

TEST(EnumComPorts, SourceIsRestoredWhenTheFakeGoes)
{
    {
        FakeComPorts outer({"OUTER"});
        {
            FakeComPorts inner({"INNER"});
            EXPECT_EQ(Enum(), QStringList{"INNER"});
        }
        EXPECT_EQ(Enum(), QStringList{"OUTER"});
    }
    // SetComPortSource returns the source it replaces, so null here means no fake was left
    // installed.
    EXPECT_EQ(SetComPortSource(nullptr), nullptr);  // the system's source is back
}

// The machine's own ports: listed without error, sorted, each a device path.
TEST(EnumComPorts, SystemListIsSortedDevicePaths)
{
    QStringList list;
    ASSERT_NO_THROW(EnumComPorts(list));
    std::cout << "serial ports here: " << list.join(", ").toStdString() << "\n";
    for (qsizetype i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(list[i].startsWith("/dev/")) << list[i].toStdString();
        if (i > 0) {
            // Comparing neighbours is enough to prove the whole list sorted; equal names are
            // allowed.
            EXPECT_LE(QString::localeAwareCompare(list[i - 1].toCaseFolded(), list[i].toCaseFolded()), 0);
        }
    }
}

}  // namespace
