// Notifications to systemd, received on a socket the test binds itself.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// A notification needs no new descriptor: it still arrives when the process has none left,
// and it goes to the address, abstract or a path, of the manager's socket.
TEST(ServiceNotify, ReachesTheManagerWithEveryDescriptorTaken)
{
    Environment env;
    NotifySocket pathSocket;
    // An abstract one, as systemd's own "@..." address.
    const std::string name = "brixel-notify-test-" + std::to_string(getpid());
    const int abstractFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(abstractFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(abstractFd, reinterpret_cast<const sockaddr*>(&address),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    const auto abstractNext = [&]() -> std::string {
        char buffer[256];
        const ssize_t n = recv(abstractFd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, std::size_t(n));
    };
    for (const std::string& where : {pathSocket.Path(), "@" + name}) {
        SCOPED_TRACE(where);
        env.Set({{"NOTIFY_SOCKET", where}});
        ServiceNotify notify;
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> taken;
        for (int fd; (fd = dup(0)) >= 0;)
            taken.push_back(fd);
        notify.Status("no descriptor left");
        notify.Stopping();
        for (const int fd : taken)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        if (where[0] == '@') {
            // Sent on a datagram socket to a bound peer: both are queued already.
            EXPECT_EQ(abstractNext(), "STATUS=no descriptor left");
            EXPECT_EQ(abstractNext(), "STOPPING=1");
        } else {
            EXPECT_EQ(pathSocket.Next(5s), "STATUS=no descriptor left");
            EXPECT_EQ(pathSocket.Next(5s), "STOPPING=1");
        }
    }
    close(abstractFd);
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
