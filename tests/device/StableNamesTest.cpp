// The stable names of serial devices, from a folder of links shaped as /dev/serial/by-id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QTemporaryDir>
#include <map>
#include <string>

#include "serial/device/StableNames.h"
#include "tests/support/PtyPair.h"

TEST(StableNames, EachLinkIsKeyedByTheNodeItLeadsTo)
{
    PtyPair first, second, unnamed;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    const auto link = [&](const std::string& name, const std::string& target) {
        const std::string path = folder + "/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    };
    const std::string a = link("usb-FTDI_FT232R_A50285BI-if00-port0", first.SlavePath());
    // Two names for one node: the first by name is taken.
    const std::string b = link("usb-Prolific_PL2303-if00-port0", second.SlavePath());
    link("usb-Prolific_PL2303-if00-port1", second.SlavePath());
    link("usb-gone-if00-port0", folder + "/nowhere");  // a dangling link is no name

    const std::map<std::string, std::string> names = StableDeviceNames(folder);
    const std::map<std::string, std::string> expected{{ResolvedDevicePath(first.SlavePath()), a},
                                                      {ResolvedDevicePath(second.SlavePath()), b}};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.count(ResolvedDevicePath(unnamed.SlavePath())), 0u);
    // A node is found by whatever path leads to it.
    EXPECT_EQ(ResolvedDevicePath(a), ResolvedDevicePath(first.SlavePath()));
    EXPECT_EQ(ResolvedDevicePath(folder + "/nowhere"), "");

    // No adapter plugged in: the folder is missing.
    EXPECT_TRUE(StableDeviceNames(folder + "/missing").empty());
}
