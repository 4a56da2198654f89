// Service messages on stderr: syslog priorities only when the stream is the journal's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/ServiceLog.h"

namespace {

// A pipe standing in for stderr, and JOURNAL_STREAM set for the test's length.
struct Stream {
    int fds[2] = {-1, -1};
    std::optional<std::string> oldJournal;
    Stream()
    {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe2 failed");
        if (const char* v = std::getenv("JOURNAL_STREAM"))
            oldJournal = v;
    }
    ~Stream()
    {
        if (oldJournal)
            setenv("JOURNAL_STREAM", oldJournal->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        close(fds[0]);
        close(fds[1]);
    }
    std::string Id(int fd) const
    {
        struct stat st {};
        fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::string Read() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

// A log on the stream writes a line of each level, one of them with a line break and a tab.
void ExpectLines(const Stream& s, bool toJournal, const std::string& lines)
{
    const ServiceLog log(s.fds[1]);
    EXPECT_EQ(log.ToJournal(), toJournal);
    log.Error("sending failed: Network is unreachable");
    log.Warning("device gone, waiting for /dev/ttyUSB0");
    log.Info("forwarding /dev/ttyUSB0 at 115200 Bd to 192.168.1.20:5000");
    log.Write(LogLevel::Info, "two\nlines\tand a tab");
    EXPECT_EQ(s.Read(), lines);
}

}  // namespace

TEST(ServiceLog, OnTheJournalsStreamEachLineStartsWithItsPriority)
{
    Stream s;
    setenv("JOURNAL_STREAM", s.Id(s.fds[1]).c_str(), 1);
    ExpectLines(s, true,
                "<3>sending failed: Network is unreachable\n"
                "<4>device gone, waiting for /dev/ttyUSB0\n"
                "<6>forwarding /dev/ttyUSB0 at 115200 Bd to 192.168.1.20:5000\n"
                "<6>two lines and a tab\n");
}

TEST(ServiceLog, OnAnyOtherStreamTheLinesArePlain)
{
    Stream s;
    const std::string own = s.Id(s.fds[1]);
    const std::string device = own.substr(0, own.find(':'));
    const std::string inode = own.substr(own.find(':') + 1);
    Stream other;
    const std::optional<std::string> cases[] = {
        std::nullopt,                 // not started by systemd
        other.Id(other.fds[1]),       // stderr is no longer what systemd gave
        device + ":" + inode + "x",   // not a number
        device + ":",
        ":" + inode,
        inode,
        "",
        device + ":" + std::to_string(std::stoull(inode) + 1),
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value)
            setenv("JOURNAL_STREAM", value->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        ExpectLines(s, false,
                    "sending failed: Network is unreachable\n"
                    "device gone, waiting for /dev/ttyUSB0\n"
                    "forwarding /dev/ttyUSB0 at 115200 Bd to 192.168.1.20:5000\n"
                    "two lines and a tab\n");
    }
}
