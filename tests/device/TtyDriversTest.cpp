// Telling a pseudo-terminal's slave from other ttys by the kernel's driver table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "serial/device/TtyDrivers.h"
#include "tests/support/PtyPair.h"

using serial::detail::IsPtySlave;
using serial::detail::PtySlaveInTable;

TEST(TtyDrivers, TheTableTellsThePtySlaveDriverByNumberAndRange)
{
    // As /proc/tty/drivers has it, with a legacy pty pair and a line that is no entry.
    const std::string table =
        "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
        "/dev/console         /dev/console    5       1 system:console\n"
        "/dev/ptmx            /dev/ptmx       5       2 system\n"
        "serial               /dev/ttyS       4 64-111 serial\n"
        "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
        "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
        "pty_slave            /dev/ttyp       3 0-255 pty:slave\n"
        "pty_master           /dev/pty        2 0-255 pty:master\n"
        "garbled line 7\n"
        "unknown              /dev/tty        4 1-63 console\n";
    // A row that covers the number answers true or false; no row at all answers nullopt. So 4:64
    // is false by the serial row 64-111, while 4:112 lies past both rows of major 4 and gives
    // nullopt. 4:63 is covered only by the row after the garbled line, so reading must go on past
    // that line. The ends of a range belong to it, as 3:255 and 4:111 show.
    struct Case {
        unsigned major, minor;
        std::optional<bool> slave;
    } cases[] = {
        {136, 0, true},      {136, 1048575, true}, {3, 255, true},     {128, 4, false},
        {2, 0, false},       {4, 64, false},       {4, 111, false},    {4, 63, false},
        {5, 0, false},       {4, 112, std::nullopt}, {4, 0, std::nullopt}, {137, 0, std::nullopt},
        {7, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PtySlaveInTable(table, c.major, c.minor), c.slave) << c.major << ':' << c.minor;
    // An empty table knows no driver: the answer is "not known", not "no".
    EXPECT_EQ(PtySlaveInTable("", 136, 0), std::nullopt);
}

TEST(TtyDrivers, APtySlaveIsOneAndOtherTerminalsAreNot)
{
    PtyPair pty;
    struct stat st{};
    // The slave's node exists only while its pair is open, so pty must outlive this call.
    ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
    EXPECT_TRUE(IsPtySlave(st.st_rdev)) << pty.SlavePath();
    // The numbers are made by hand, so the machine needs no such device.
    EXPECT_FALSE(IsPtySlave(makedev(4, 64))) << "the first serial port";
    EXPECT_FALSE(IsPtySlave(makedev(5, 0))) << "/dev/tty";
    EXPECT_FALSE(IsPtySlave(makedev(1, 3))) << "/dev/null, no tty at all";
}
