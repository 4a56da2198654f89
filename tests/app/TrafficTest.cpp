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

    TTraffic traffic;
    EXPECT_TRUE(traffic.Sent(10, 1));   // the first: report
    EXPECT_FALSE(traffic.Sent(20, 2));  // reporting already
    traffic.Dropped(3);
    EXPECT_EQ(traffic.Now().bytes, 30u);
    EXPECT_EQ(traffic.Now().datagrams, 3u);
    EXPECT_EQ(traffic.Now().dropped, 3u);
    traffic.ReportedQuiet();
    EXPECT_TRUE(traffic.Sent(1, 1));  // the first after a quiet spell
    traffic.Reset();
    EXPECT_EQ(traffic.Now(), TTraffic::Counts{});
}
