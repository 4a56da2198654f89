// Notifications to systemd, received on a socket the test binds itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "framework/ServiceNotify.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

// The variables systemd sets, changed for one test and restored after it.
class Environment {
public:
    Environment()
    {
        for (const char* name : kNames)
            if (const char* v = std::getenv(name))
                old_[name] = v;
        Set({});
    }
    ~Environment() { Set(old_); }
    // Exactly these of the variables, the others unset.
    void Set(const std::map<std::string, std::string>& values)
    {
        for (const char* name : kNames) {
            const auto it = values.find(name);
            if (it == values.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
    }

private:
    static constexpr const char* kNames[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    std::map<std::string, std::string> old_;
};

}  // namespace

TEST(ServiceNotify, EachCallIsOneMessageOfAssignments)
{
    Environment env;
    NotifySocket socket;
    env.Set({{"NOTIFY_SOCKET", socket.Path()}});
    ServiceNotify notify;
    EXPECT_TRUE(notify.Enabled());
    EXPECT_EQ(notify.KeepAliveInterval(), 0us) << "no watchdog asked for";

    notify.Ready();
    EXPECT_EQ(socket.Next(5s), "READY=1");
    notify.Ready("forwarding /dev/ttyUSB0 at 115200 Bd to 192.168.1.20:5000");
    EXPECT_EQ(socket.Next(5s), "READY=1\nSTATUS=forwarding /dev/ttyUSB0 at 115200 Bd to 192.168.1.20:5000");
    // A newline in a status would be an assignment of its own.
    notify.Status("device gone\nREADY=1");
    EXPECT_EQ(socket.Next(5s), "STATUS=device gone READY=1");
    notify.Reloading();
    const auto reloading = socket.Next(5s);
    ASSERT_TRUE(reloading);
    const auto lines = NotifySocket::Lines(*reloading);
    ASSERT_EQ(lines.size(), 2u) << *reloading;
    EXPECT_EQ(lines[0], "RELOADING=1");
    EXPECT_EQ(lines[1].rfind("MONOTONIC_USEC=", 0), 0u);
    EXPECT_GT(std::stoull(lines[1].substr(15)), 0u);
    notify.Ready();
    EXPECT_EQ(socket.Next(5s), "READY=1");
    notify.Stopping();
    EXPECT_EQ(socket.Next(5s), "STOPPING=1");
    EXPECT_EQ(socket.Next(0ms), std::nullopt);
}

TEST(ServiceNotify, WithoutANotifySocketNothingIsSentAndNoTimerRuns)
{
    Environment env;
    NotifySocket socket;
    env.Set({{"WATCHDOG_USEC", "100000"}});
    ServiceNotify quiet;
    EXPECT_FALSE(quiet.Enabled());
    EXPECT_EQ(quiet.KeepAliveInterval(), 0us);
    quiet.Ready("up");
    quiet.Reloading();
    quiet.Stopping();
    // Had the first sent anything, it would arrive before the second's message.
    env.Set({{"NOTIFY_SOCKET", socket.Path()}});
    ServiceNotify second;
    second.Status("second");
    EXPECT_EQ(socket.Next(5s), "STATUS=second");
    EXPECT_EQ(socket.Seen().size(), 1u);
}

TEST(ServiceNotify, KeepAlivesOnlyWhenTheWatchdogIsMeantForThisProcess)
{
    const std::string self = std::to_string(getpid());
    const struct {
        const char* what;
        std::map<std::string, std::string> watchdog;
        std::chrono::microseconds interval;
    } cases[] = {
        {"no watchdog", {}, 0us},
        {"a watchdog", {{"WATCHDOG_USEC", "100000"}}, 50000us},
        {"a watchdog for this process", {{"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", self}}, 50000us},
        {"a watchdog for another process", {{"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", "1"}}, 0us},
        {"not a number", {{"WATCHDOG_USEC", "soon"}}, 0us},
        {"zero", {{"WATCHDOG_USEC", "0"}}, 0us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Environment env;
        NotifySocket socket;
        auto vars = c.watchdog;
        vars["NOTIFY_SOCKET"] = socket.Path();
        env.Set(vars);
        ServiceNotify notify;
        EXPECT_EQ(notify.KeepAliveInterval(), c.interval);
        if (c.interval == 0us)
            continue;
        // Each keep-alive is sent from the loop's timer, so it has arrived when the loop wakes.
        int keepAlives = 0;
        EXPECT_TRUE(RunLoopUntil(
            [&] {
                while (const auto m = socket.Next(0ms))
                    keepAlives += *m == "WATCHDOG=1";
                return keepAlives >= 3;
            },
            10s));
        EXPECT_EQ(socket.Seen(), std::vector<std::string>(socket.Seen().size(), "WATCHDOG=1"));
    }
}

TEST(ServiceNotify, NoKeepAliveWhileTheCheckSaysTheRunIsStuck)
{
    Environment env;
    NotifySocket socket;
    env.Set({{"NOTIFY_SOCKET", socket.Path()}, {"WATCHDOG_USEC", "20000"}});
    ServiceNotify notify;
    ASSERT_EQ(notify.KeepAliveInterval(), 10000us);
    bool alive = false;
    int asked = 0;
    notify.SetKeepAliveCheck([&] {
        ++asked;
        return alive;
    });
    // Each check is a timer's turn: had one sent, it would have arrived by the next.
    EXPECT_TRUE(RunLoopUntil([&] { return asked >= 5; }, 10s));
    EXPECT_EQ(socket.Next(0ms), std::nullopt);
    alive = true;
    int keepAlives = 0;
    EXPECT_TRUE(RunLoopUntil(
        [&] {
            while (const auto m = socket.Next(0ms))
                keepAlives += *m == "WATCHDOG=1";
            return keepAlives >= 2;
        },
        10s));
    notify.SetKeepAliveCheck(nullptr);
}
