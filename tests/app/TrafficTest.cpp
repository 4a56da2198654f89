// The traffic counts and their lines, for the service's status and the window's tooltip.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "app/bridge/Traffic.h"

TEST(Traffic, CountsAndTheirLinesInEnglishAndGerman)
{
    std::tm at{};
    at.tm_year = 126;
    at.tm_mon = 0;
    at.tm_mday = 2;
    at.tm_hour = 14;
    at.tm_min = 2;
    at.tm_sec = 31;
    at.tm_isdst = -1;
    const auto last = std::chrono::system_clock::from_time_t(std::mktime(&at));
    struct Case {
        TTraffic::Counts counts;
        const char* english;
        const char* german;
    };
    const Case cases[] = {
        {{0, 0, 0, {}}, "nothing sent yet", "noch nichts gesendet"},
        {{0, 0, 2, {}}, "2 dropped, nothing sent yet", "2 verworfen, noch nichts gesendet"},
        {{1, 1, 0, last}, "1 B in 1 datagram, last at 14:02:31", "1 B in 1 Datagramm, zuletzt um 14:02:31"},
        {{1200000, 3012, 0, last}, "1.2 MB in 3,012 datagrams, last at 14:02:31",
         "1,2 MB in 3.012 Datagrammen, zuletzt um 14:02:31"},
        {{999999, 1234567, 5, last}, "1.0 MB in 1,234,567 datagrams, last at 14:02:31, 5 dropped",
         "1,0 MB in 1.234.567 Datagrammen, zuletzt um 14:02:31, 5 verworfen"},
        {{2500, 2, 0, last}, "2.5 kB in 2 datagrams, last at 14:02:31", "2,5 kB in 2 Datagrammen, zuletzt um 14:02:31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(TrafficLine(c.counts), c.english);
        EXPECT_EQ(TrafficLineGerman(c.counts), c.german);
    }

    // The return path's counts and the bad checksums, in the service's line only: the window has
    // neither a return path nor packing.
    const auto returned = [&](std::uint64_t datagrams, std::uint64_t bytes, std::uint64_t refused, std::uint64_t bad = 0) {
        TTraffic::Counts c{datagrams ? 1200 : 0u, datagrams, 0, datagrams ? last : std::chrono::system_clock::time_point{}};
        c.returnedBytes = bytes;
        c.refused = refused;
        c.badChecksums = bad;
        return c;
    };
    const struct {
        TTraffic::Counts counts;
        const char* english;
    } returns[] = {
        {returned(2, 120, 0), "1.2 kB in 2 datagrams, last at 14:02:31; return path: 120 B to the device"},
        {returned(0, 0, 1234), "nothing sent yet; return path: 0 B to the device, 1,234 refused"},
        {returned(2, 2500000, 3), "1.2 kB in 2 datagrams, last at 14:02:31; return path: 2.5 MB to the device, 3 refused"},
        {returned(2, 0, 0, 1), "1.2 kB in 2 datagrams, last at 14:02:31, 1 bad checksum"},
        {returned(2, 120, 0, 1234), "1.2 kB in 2 datagrams, last at 14:02:31, 1,234 bad checksums; return path: 120 B to the device"},
    };
    for (const auto& c : returns) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(TrafficLine(c.counts), c.english);
    }

    TTraffic traffic;
    EXPECT_TRUE(traffic.Sent(10, 1));   // the first: report
    EXPECT_FALSE(traffic.Sent(20, 2));  // reporting already
    traffic.Dropped(3);
    EXPECT_EQ(traffic.Now().bytes, 30u);
    EXPECT_EQ(traffic.Now().datagrams, 3u);
    EXPECT_EQ(traffic.Now().dropped, 3u);
    // Refused and returned are counted apart from what was dropped.
    traffic.Refused();
    traffic.Returned(7);
    EXPECT_EQ(traffic.Now().dropped, 3u);
    EXPECT_EQ(traffic.Now().refused, 1u);
    EXPECT_EQ(traffic.Now().returnedBytes, 7u);
    traffic.BadChecksums(2);
    EXPECT_EQ(traffic.Now().badChecksums, 2u);
    traffic.ReportedQuiet();
    EXPECT_TRUE(traffic.Sent(1, 1));  // the first after a quiet spell
    traffic.Reset();
    EXPECT_EQ(traffic.Now(), TTraffic::Counts{});
}
