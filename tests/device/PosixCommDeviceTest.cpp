// The termios backend on real pseudo-terminals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "serial/device/CommDevice.h"
#include "serial/device/CustomRate.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Unprivileged.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the serial device backend over a pseudo-terminal: the device under test opens the slave
// side, and the tests play the remote end by writing to the master or closing it. The fixture
// readies an open device with queue sizes, line settings, timeouts and an event mask, and a test
// changes only what it needs. Events are fetched in two ways, by a blocking wait that a stop event
// can end, or by polling a handle and then taking the event. Device calls return zero or an errno
// value and pass their results back through reference parameters.
constexpr std::uint32_t kMax = 0xFFFFFFFF;
constexpr std::uint32_t kAllEvents = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK |
                                     EV_ERR | EV_RING | EV_RX80FULL;

// The error starts at -1, so the check for 0 also proves that a successful open writes it. A
// failure is only recorded here and null comes back, so a caller must test the pointer before
// using it.
std::unique_ptr<CommDevice> OpenOrFail(const std::string& name)
{
    int error = -1;
    auto d = PosixCommDevices().Open(name, error);
    EXPECT_TRUE(d) << name << ": errno " << error;
    EXPECT_EQ(error, 0);
    return d;
}

// A block the device accepts. The refusal test changes copies of it, so a refused copy can be
// traced to the changed fields.
DCB DefaultBlock()
{
    DCB d;
    d.BaudRate = 9600;
    d.Flags = DCB_fBinary;
    d.XonLim = d.XoffLim = 256;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

// This is more than a look: the query uses up a count kept by the last taken event. Two calls in a
// row can therefore differ, as 3 and then 5 when two bytes came in after the look.
std::uint32_t Waiting(CommDevice& d)
{
    std::uint32_t errors = 0;
    COMSTAT stat;
    EXPECT_EQ(d.ClearCommError(errors, stat), 0);
    return stat.cbInQue;
}

struct WaitOutcome {
    CommWaitResult result;
    std::uint32_t mask;
};

// One wait on another thread, given `limit` to return by itself; after that it is stopped
// and the result is empty.
std::optional<WaitOutcome> WaitWithin(CommDevice& d, std::chrono::milliseconds limit)
{
    // The task holds references to this object and to the device, so it must end before this
    // function returns. Both paths below see to that by calling get().
    CommStopEvent stop;
    auto done = std::async(std::launch::async, [&] {
        // A start value no event produces, so a mask the wait fails to write shows up in the
        // caller's comparison.
        std::uint32_t mask = 0xDEAD;
        CommWaitResult r = d.WaitCommEvent(mask, stop);
        return WaitOutcome{r, mask};
    });
    if (done.wait_for(limit) == std::future_status::ready)
        return done.get();
    // The stop has to be set before get(), which otherwise blocks for as long as no event comes.
    stop.Set();
    EXPECT_EQ(done.get().result, CommWaitResult::Stopped);
    return std::nullopt;
}

// Waits for device events until `bytes` are queued; bounded in passes and time.
void WaitUntilQueued(CommDevice& d, std::uint32_t bytes)
{
    // One event may cover only part of the bytes, so the count is looked at again after each. It
    // is also looked at first, because bytes already reported bring no further event. A failed
    // assertion leaves only this helper, not the test that called it.
    for (int pass = 0; pass < 20 && Waiting(d) < bytes; ++pass)
        ASSERT_TRUE(WaitWithin(d, 5s)) << "no event while " << Waiting(d) << " of " << bytes << " queued";
    ASSERT_EQ(Waiting(d), bytes);
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/brixel-device-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Fills the descriptor table, under a low soft limit, until only `spare` are left; gives all back.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        // A lower soft limit keeps the filling loop short: 1024 becomes 512, while 256 stays as it
        // is. The hard limit is not touched, so the old soft limit can be put back without
        // privileges.
        low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &low);
        // dup is called until it fails, which it does once the table has reached the soft limit.
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;)
            fds_.push_back(fd);
        // Closing the last duplicates frees exactly the number asked for, or fewer if the loop
        // above got fewer.
        for (int i = 0; i < spare && !fds_.empty(); ++i) {
            close(fds_.back());
            fds_.pop_back();
        }
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : fds_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    // A copy would close the same descriptor numbers a second time, by then perhaps in use for
    // something else.
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit old_{};
    std::vector<int> fds_;
};

int OpenDescriptors()
{
    int n = 0;
    // Walking the folder takes a descriptor of its own, which is counted too. The result is thus
    // one too high and good only for comparing two calls, and the function cannot work while the
    // table is full.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        n += entry.path().filename() != "." ? 1 : 0;
    return n;
}

// A child process that opens a device through the backend, writes the open's errno (0:
// opened) to a pipe and then holds the device until it is killed or its parent has gone.
// Unprivileged: as the user nobody, taken first when the test runs as root, whom exclusive
// mode lets by.
class Opener {
public:
    enum class As { Self, Unprivileged };
    Opener(const std::string& path, As as)
    {
        const Unprivileged nobody;
        int report[2], hold[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        if (pipe2(hold, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        pid_ = fork();
        if (pid_ < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
            // Nothing here returns into the test: the child ends with _exit.
            close(report[0]);
            close(hold[1]);
            int error = 0;
            if (as == As::Unprivileged && geteuid() == 0 && !nobody.Become())
                error = -errno;  // told apart from the open's codes by its sign
            std::unique_ptr<CommDevice> device;
            if (error == 0)
                device = PosixCommDevices().Open(path, error);
            if (write(report[1], &error, sizeof error) != sizeof error)
                _exit(2);
            char c;
            while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
    }
    ~Opener()
    {
        Kill();
        close(report_);
        close(hold_);
    }
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // The open's errno, or nothing when the child has not told it within `timeout`.
    std::optional<int> Result(std::chrono::milliseconds timeout = 10s)
    {
        pollfd p{report_, POLLIN, 0};
        int error = 0;
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1 || read(report_, &error, sizeof error) != sizeof error)
            return std::nullopt;
        return error;
    }
    // Ends the child at once, as a run killed with SIGKILL ends: no destructor of its own runs.
    void Kill()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int hold_ = -1;
};

class Device : public testing::Test {
protected:
    void SetUp() override
    {
        dev = OpenOrFail(pty.SlavePath());
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // pointer without checking it.
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->SetupComm(1024, 1024), 0);
        ASSERT_EQ(dev->SetCommState(DefaultBlock()), 0);
        // With the first value at its maximum and the next two zero, a read returns at once with
        // what is queued, even if that is nothing. Tests that need a read to wait set their own
        // timeouts.
        ASSERT_EQ(dev->SetCommTimeouts({kMax, 0, 0, 100, 1000}), 0);
        ASSERT_EQ(dev->SetCommMask(kAllEvents), 0);
    }

    // Declared before the device, so destroyed after it: the device closes while its terminal
    // still exists.
    PtyPair pty;
    std::unique_ptr<CommDevice> dev;
};

}  // namespace

TEST_F(Device, EveryByteValuePassesUnchanged)
{
    // The 1024 bytes are as many as the input queue size set in SetUp. They include 0x11 and 0x13,
    // the flow control characters of the default block, and the control characters a terminal in
    // line mode would act on or translate.
    std::string sent;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b)
            sent.push_back(static_cast<char>(b));
    pty.Write(sent);
    // The bytes may arrive in pieces, so the read gets up to five seconds to collect the full
    // count instead of returning with the first part.
    ASSERT_EQ(dev->SetCommTimeouts({0, 0, 5000, 0, 0}), 0);
    std::string got(sent.size(), '\0');
    std::uint32_t read = 0;
    ASSERT_EQ(dev->ReadFile(got.data(), static_cast<std::uint32_t>(got.size()), read), 0);
    ASSERT_EQ(read, sent.size());
    EXPECT_EQ(got, sent);
}

TEST_F(Device, KernelKeepsTheLineSettings)
{
    // A pty forces CS8 and no PARENB; the device-free tests cover those bits.
    constexpr tcflag_t kC = PARODD | CMSPAR | CSTOPB | CRTSCTS;
    constexpr tcflag_t kI = INPCK | IXON | IXOFF;
    // The last two fields are the bits expected within the two masks above, not whole termios
    // words. For example, parity 3 with stop value 2 must give PARODD, CMSPAR and CSTOPB and no
    // CRTSCTS.
    struct Case {
        std::uint32_t rate, flags;
        std::uint8_t parity, stop;
        tcflag_t cflag, iflag;
    } cases[] = {
        {9600, DCB_fBinary, 0, 0, 0, 0},
        {57600, DCB_fBinary | DCB_fParity, 1, 0, PARODD, INPCK},
        {115200, DCB_fBinary, 3, 2, PARODD | CMSPAR | CSTOPB, 0},
        {14400, DCB_fBinary, 4, 0, CMSPAR, 0},
        {256000, 0x2005, 0, 0, CRTSCTS, 0},
        {31250, 0x0301, 2, 2, CSTOPB, IXON | IXOFF},
        {19200, DCB_fBinary, 0, 0, 0, 0},  // a standard rate again after custom ones
    };
    // All rows run on the same open device, so each also shows that bits of the row before are
    // cleared: 14400 with parity 4 must drop the PARODD and CSTOPB that the 115200 row set.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " flags 0x" << std::hex << c.flags);
        DCB d = DefaultBlock();
        d.BaudRate = c.rate;
        d.Flags = c.flags;
        d.Parity = c.parity;
        d.StopBits = c.stop;
        // Other characters than in the default block, which SetUp has already applied, so the
        // checks below can pass only if this block was written.
        d.XonChar = 'Q';
        d.XoffChar = 'S';
        ASSERT_EQ(dev->SetCommState(d), 0);

        termios t{};
        // Settings belong to the terminal and not to a descriptor, so the test's own slave
        // descriptor shows what the kernel holds after the device's call.
        ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
        EXPECT_EQ(t.c_cflag & kC, c.cflag);
        EXPECT_EQ(t.c_iflag & kI, c.iflag);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_cc[VSTART], 'Q');
        EXPECT_EQ(t.c_cc[VSTOP], 'S');
        std::uint32_t in = 0, out = 0;
        // Rates such as 31250 have no B constant, so the speeds are compared as plain numbers in
        // both directions.
        ASSERT_EQ(serial::detail::ReadLineSpeeds(pty.Slave(), in, out), 0);
        EXPECT_EQ(in, c.rate);
        EXPECT_EQ(out, c.rate);
    }
}

TEST_F(Device, RefusedSettingsLeaveTheLineAsItWas)
{
    DCB good = DefaultBlock();
    // Rate and stop bits both differ from the default block on which the refused ones are built. A
    // block applied in part would thus show as another rate or a missing CSTOPB.
    good.BaudRate = 57600;
    good.StopBits = 2;
    ASSERT_EQ(dev->SetCommState(good), 0);
    DCB oneAndHalf = DefaultBlock(), toggle = DefaultBlock(), custom = DefaultBlock();
    oneAndHalf.StopBits = 1;
    toggle.Flags |= 3u << DCB_fRtsControlShift;
    custom.BaudRate = 14400;
    custom.StopBits = 1;  // refused before the custom rate is set
    for (const DCB& bad : {oneAndHalf, toggle, custom}) {
        // Refusals come as an errno value from the call itself, and the line is read back after
        // each one, so the block at fault is known.
        EXPECT_EQ(dev->SetCommState(bad), EINVAL);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), B57600);
        EXPECT_TRUE(t.c_cflag & CSTOPB);
    }
}

TEST_F(Device, OpensExclusivelyAndAgainAfterClose)
{
    int error = 0;
    EXPECT_FALSE(PosixCommDevices().Open(pty.SlavePath(), error));
    // The lock's code: a pty is held by the lock alone, never in exclusive mode.
    EXPECT_EQ(error, EWOULDBLOCK);
    int excl = -1;
    ASSERT_EQ(ioctl(pty.Slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);

    dev.reset();
    dev = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(dev);
    dev.reset();

    // Another program that only locks the device keeps us out too, and its tty is left alone.
    const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(PosixCommDevices().Open(pty.SlavePath(), error));
    EXPECT_EQ(error, EWOULDBLOCK);
    ASSERT_EQ(ioctl(pty.Slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    close(holder);
    EXPECT_TRUE(OpenOrFail(pty.SlavePath()));
}

// A pty's slave lives as long as its master is open, and so would exclusive mode, which only
// the device's own close takes back: a run killed with SIGKILL would keep out every later
// non-root open. The pty is held by its lock alone, which the kernel drops with the process.
TEST(DeviceOpen, AKilledOpenerLeavesThePtyOpenable)
{
    PtyPair pty;
    ASSERT_EQ(fchmod(pty.Slave(), 0666), 0);  // for the unprivileged opener
    {
        Opener killed(pty.SlavePath(), Opener::As::Self);
        ASSERT_EQ(killed.Result(), 0);
        killed.Kill();
    }
    int excl = -1;
    ASSERT_EQ(ioctl(pty.Slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "exclusive mode outlived the killed opener";
    Opener next(pty.SlavePath(), Opener::As::Unprivileged);
    EXPECT_EQ(next.Result(), 0) << "a later open is locked out";
}

// While the pty is open here, another process meets the lock, privileged or not, with the
// lock's code.
TEST(DeviceOpen, ASecondLiveOpenerOfAPtyMeetsTheLock)
{
    PtyPair pty;
    ASSERT_EQ(fchmod(pty.Slave(), 0666), 0);
    auto dev = OpenOrFail(pty.SlavePath());
    ASSERT_TRUE(dev);
    for (Opener::As as : {Opener::As::Self, Opener::As::Unprivileged}) {
        SCOPED_TRACE(as == Opener::As::Self ? "as the test's user" : "unprivileged");
        Opener second(pty.SlavePath(), as);
        EXPECT_EQ(second.Result(), EWOULDBLOCK);
    }
    dev.reset();
    Opener after(pty.SlavePath(), Opener::As::Unprivileged);
    EXPECT_EQ(after.Result(), 0) << "the lock outlived the device";
}

TEST(DeviceOpen, NamesThatAreNoTerminalFailWithoutSideEffects)
{
    TempDir dir;
    const std::string file = dir.Path() + "/file", fifo = dir.Path() + "/fifo", sock = dir.Path() + "/sock";
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // These four bytes are measured again at the end, where a truncating or writing open would
        // show.
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated even if it had
    // to be cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // A plain name is looked up among the devices, so "null" fares like "/dev/null". The last name
    // has a null byte inside its five characters: cut there it would be "pts", an existing
    // directory on Linux, so ENOENT shows that the whole name counts.
    struct Case {
        std::string name;
        int error;
    } cases[] = {
        {"", ENOENT},
        {"COM1", ENOENT},
        {"/nonexistent/ttyS0", ENOENT},
        {dir.Path() + "/missing", ENOENT},
        {file, ENOTTY},
        {file + "/below", ENOTDIR},
        {fifo, ENOTTY},  // opening it would block or wait for a writer
        {sock, ENOTTY},
        {dir.Path(), EISDIR},
        {"/dev/null", ENOTTY},
        {"null", ENOTTY},
        {std::string("pts\0x", 5), ENOENT},
    };
    for (const Case& c : cases) {
        // Set anew for each row, so a code left by the previous name cannot satisfy the check.
        int error = 0;
        EXPECT_FALSE(PosixCommDevices().Open(c.name, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    close(s);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "the regular file was changed";
}

TEST(DeviceOpen, AStopEventWithoutADescriptorIsRefusedWithItsCode)
{
#ifdef BRIXEL_UBSAN
    GTEST_SKIP() << "UBSan cannot check the exception's type without a spare descriptor";
#endif
    // Taken before the table is filled, as the counting needs a descriptor itself. The inner block
    // ends before the second count for the same reason.
    const int before = OpenDescriptors();
    {
        DescriptorsUsedUp full(0);
        try {
            CommStopEvent stop;
            ADD_FAILURE() << "a stop event without a descriptor";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EMFILE);
        }
    }
    // Equal counts show that the failed constructor kept nothing open and that the filler gave
    // everything back.
    EXPECT_EQ(OpenDescriptors(), before);
    CommStopEvent stop;
    EXPECT_FALSE(stop.IsSet());
}

TEST_F(Device, ReceiveEventComesForNewBytesOnly)
{
    pty.Write("abc");
    auto first = WaitWithin(*dev, 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result, CommWaitResult::Event);
    EXPECT_EQ(first->mask, std::uint32_t(EV_RXCHAR));
    // The first event may come while later bytes are still on their way. Without this wait they
    // could raise an event of their own in the quiet period checked next.
    WaitUntilQueued(*dev, 3);

    // Left unread, the bytes wake nothing more, not even when the settings are written again
    // (which wakes the kernel's readers).
    ASSERT_EQ(dev->SetCommState(DefaultBlock()), 0);
    EXPECT_FALSE(WaitWithin(*dev, 300ms));

    // Reading some and purging the rest leaves nothing new either; the next byte is new.
    char two[2];
    std::uint32_t read = 0;
    ASSERT_EQ(dev->ReadFile(two, 2, read), 0);
    ASSERT_EQ(read, 2u);
    // The queue goes from 3 to 1 by the read and to 0 by the purge. The next byte makes it 1,
    // still below the 3 seen earlier, so a backend comparing with that old count would miss it.
    ASSERT_EQ(dev->PurgeComm(PURGE_RXCLEAR), 0);
    EXPECT_FALSE(WaitWithin(*dev, 200ms));
    pty.Write("d");
    auto next = WaitWithin(*dev, 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mask & EV_RXCHAR, std::uint32_t(EV_RXCHAR));

    // Not in the mask: bytes do not end the wait.
    ASSERT_EQ(dev->SetCommMask(EV_ERR | EV_BREAK), 0);
    pty.Write("e");
    EXPECT_FALSE(WaitWithin(*dev, 300ms));
}

// The loop's way to wait: the handle turns readable once per arrival, a look takes it.
TEST_F(Device, WaitHandleTurnsReadableForNewBytesOnly)
{
    const int handle = dev->WaitHandle();
    ASSERT_GE(handle, 0);
    // poll also returns 1 for a hang-up or an error on the handle, so this means that something is
    // to be fetched, not that bytes are there.
    auto readable = [&](int ms) {
        pollfd p{handle, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };
    EXPECT_FALSE(readable(0));
    pty.Write("abc");
    ASSERT_TRUE(readable(5000));
    std::uint32_t mask = 0xDEAD;
    ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR));
    EXPECT_FALSE(readable(0)) << "the look took the wake-up";

    // Left unread, the bytes make it readable no more; a look then finds nothing new.
    ASSERT_EQ(dev->SetCommState(DefaultBlock()), 0);
    // Rewriting the settings may or may not wake the handle, and both are accepted. If it does,
    // the look must report no event and leave the handle quiet.
    if (readable(200)) {
        ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
        EXPECT_EQ(mask, 0u);
        EXPECT_FALSE(readable(0));
    }
    pty.Write("d");
    ASSERT_TRUE(readable(5000));
    ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR));
    // Looks on this handle leave the bytes queued: the first three and the later one are all still
    // there.
    EXPECT_EQ(Waiting(*dev), 4u);
}

// The handler that follows a look gets the count the look saw, without asking the kernel
// again; bytes after the look wake the loop for themselves, so none wait without an event.
TEST_F(Device, ALooksCountGoesToTheNextQueryOnly)
{
    const int handle = dev->WaitHandle();
    ASSERT_GE(handle, 0);
    auto readable = [&](int ms) {
        pollfd p{handle, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };
    pty.Write("abc");
    ASSERT_TRUE(readable(5000));
    std::uint32_t mask = 0;
    ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    ASSERT_EQ(mask, std::uint32_t(EV_RXCHAR));
    // Sent after the look and before the query, so the count of the look, 3, and the real queue,
    // 5, differ and show which one is answered.
    pty.Write("de");
    ASSERT_TRUE(readable(5000)) << "bytes after the look wake the loop again";
    EXPECT_EQ(Waiting(*dev), 3u) << "the look's count";
    EXPECT_EQ(Waiting(*dev), 5u) << "used once; then the queue itself";

    // This look sees 5 bytes and keeps that count. The read of one byte below has to discard it,
    // or the query would say 5 instead of 4.
    ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR)) << "the later bytes are new";
    char one;
    std::uint32_t read = 0;
    ASSERT_EQ(dev->ReadFile(&one, 1, read), 0);
    ASSERT_EQ(read, 1u);
    EXPECT_EQ(Waiting(*dev), 4u) << "a read takes bytes: the look's count is void";

    // A mask without EV_RXCHAR keeps no count either.
    ASSERT_EQ(dev->SetCommMask(EV_ERR), 0);
    pty.Write("f");
    ASSERT_TRUE(readable(5000));
    ASSERT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    EXPECT_EQ(mask, 0u);
    // The look above ran with 5 bytes queued. A count kept from it would answer 5, whereas asking
    // the queue now gives 6.
    pty.Write("g");
    ASSERT_TRUE(readable(5000));
    EXPECT_EQ(Waiting(*dev), 6u);
}

// The loop's faster way: the input handle is readable while the driver holds input; a look
// takes it into the device's own queue, counts it once, and reads find it there first.
TEST_F(Device, TheInputLookTakesTheInputAndReadsFindItFirst)
{
    const int input = dev->InputHandle(), wait = dev->WaitHandle();
    ASSERT_GE(input, 0);
    auto readable = [](int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };
    // From here arrivals are announced by the input handle alone. Bytes taken by the look leave
    // the driver, so the queue length must be the driver's count plus the device's own.
    dev->WatchArrivals(false);
    std::uint32_t mask = 0xDEAD;
    // Starts as true so that the false checked below must have been written by the call.
    bool full = true;
    pty.Write("abc");
    ASSERT_TRUE(readable(input, 5000));
    EXPECT_FALSE(readable(wait, 0)) << "arrivals are not watched on the wait handle";
    ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR));
    EXPECT_FALSE(full);
    EXPECT_FALSE(readable(input, 0)) << "the look took the input from the driver";
    EXPECT_EQ(Waiting(*dev), 3u) << "the look's count";
    EXPECT_EQ(Waiting(*dev), 3u) << "then the queue itself, ours included";
    ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    EXPECT_EQ(mask, 0u) << "nothing new";

    pty.Write("de");
    ASSERT_TRUE(readable(input, 5000));
    ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR));
    EXPECT_EQ(Waiting(*dev), 5u);
    char buf[16];
    std::uint32_t read = 0;
    ASSERT_EQ(dev->ReadFile(buf, 2, read), 0);
    EXPECT_EQ(std::string(buf, read), "ab");
    // Bytes still in the driver follow ours in the same read.
    pty.Write("fg");
    ASSERT_TRUE(readable(input, 5000));
    // The device holds "cde" from the earlier look and the driver "fg". One read has to join them
    // in order of arrival, and it does not wait for the other 11 bytes of the buffer.
    ASSERT_EQ(dev->ReadFile(buf, sizeof buf, read), 0);
    EXPECT_EQ(std::string(buf, read), "cdefg");

    pty.Write("h");
    ASSERT_TRUE(readable(input, 5000));
    ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    // The byte has already left the driver, so flushing the driver alone would not drop it and the
    // last read would return "hi".
    ASSERT_EQ(dev->PurgeComm(PURGE_RXCLEAR), 0);
    EXPECT_EQ(Waiting(*dev), 0u) << "a purge empties our queue too";
    pty.Write("i");
    ASSERT_TRUE(readable(input, 5000));
    ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    EXPECT_EQ(mask, std::uint32_t(EV_RXCHAR));
    ASSERT_EQ(dev->ReadFile(buf, sizeof buf, read), 0);
    EXPECT_EQ(std::string(buf, read), "i");
}

// A lent buffer: a look into an empty queue reads straight into it, so that a read into that
// buffer finds the bytes in place, and only those when the look left the driver empty. Reads
// elsewhere or of less, a second look, bytes come since and the buffer taken back all keep
// every byte, in order.
TEST_F(Device, ALookReadsIntoALentBufferAndEveryByteStaysInOrder)
{
    struct Case {
        const char* what;
        int readAt;  // the first read's place in the lent buffer; -1: another buffer
        std::uint32_t count;  // 0: up to the buffer's end
        bool secondLook;  // more bytes looked at before the first read
        bool takenBack;   // the buffer taken back before the first read
        const char* later;  // bytes in the driver, not looked at, before the first read
        const char* first;  // what the first read gives; null: not looked at
    } cases[] = {
        {"read in place", 0, 0, false, false, "", "abcde"},
        {"in place, less than it holds", 0, 2, false, false, "", "ab"},
        {"into the lent buffer further on", 3, 0, false, false, "", "abcde"},
        {"further on, over what it holds", 1, 2, false, false, "", "ab"},
        {"into another buffer", -1, 0, false, false, "", "abcde"},
        {"two looks, then in place", 0, 0, true, false, "", "abcdefg"},
        {"taken back before the read", -1, 0, false, true, "", "abcde"},
        {"in place, more come since", 0, 0, false, false, "XY", "abcde"},
        {"elsewhere, more come since", -1, 0, false, false, "XY", "abcdeXY"},
    };
    const int input = dev->InputHandle();
    dev->WatchArrivals(false);
    auto look = [&](const std::string& bytes) {
        pty.Write(bytes);
        pollfd p{input, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        std::uint32_t mask = 0;
        bool full = true;
        ASSERT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
        EXPECT_FALSE(full);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char lent[64] = {};
        dev->LendInput(lent, sizeof lent);
        std::string expected = "abcde";
        look(expected);
        EXPECT_EQ(std::string(lent, lent + 5), expected) << "the look read into the lent buffer";
        if (c.secondLook) {
            look("fg");
            expected += "fg";
        }
        if (c.takenBack)
            dev->LendInput(nullptr, 0);
        if (*c.later) {
            pty.Write(c.later);
            pollfd p{input, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            expected += c.later;
        }
        unsigned char other[64];
        unsigned char* at = c.readAt < 0 ? other : lent + c.readAt;
        const std::uint32_t room = c.readAt < 0 ? sizeof other : std::uint32_t(sizeof lent - std::size_t(c.readAt));
        const std::uint32_t count = c.count ? c.count : room;
        std::uint32_t read = 0;
        ASSERT_EQ(dev->ReadFile(at, count, read), 0);
        std::string got(at, at + read);
        EXPECT_EQ(got, c.first);
        for (int i = 0; i < 4 && got.size() < expected.size(); ++i) {
            ASSERT_EQ(dev->ReadFile(other, sizeof other, read), 0);
            got.append(other, other + read);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(Waiting(*dev), 0u);
        dev->LendInput(nullptr, 0);
    }
}

// A hang-up seen by the input look is the loss, once, as on the wait handle.
TEST_F(Device, HangUpSeenByTheInputLookIsLostOnce)
{
    const int input = dev->InputHandle(), wait = dev->WaitHandle();
    dev->WatchArrivals(false);
    pty.CloseMaster();
    // poll reports a hang-up even though only POLLIN is asked for, so the closed master wakes this
    // call.
    pollfd p{input, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::uint32_t mask = 0xDEAD;
    bool full = true;
    EXPECT_EQ(dev->TakeInput(mask, full), CommWaitResult::Lost);
    // After the one report of the loss, a further look answers like one that found nothing: an
    // event with an empty mask.
    EXPECT_EQ(dev->TakeInput(mask, full), CommWaitResult::Event);
    EXPECT_EQ(mask, 0u);
    pollfd w{wait, POLLIN, 0};
    // The wait handle may still be readable from the same hang-up. Both ways share the one report,
    // so a look there must not announce the loss again.
    if (poll(&w, 1, 0) == 1) {
        EXPECT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event) << "reported once";
        EXPECT_EQ(mask, 0u);
    }
}

TEST_F(Device, StopWinsOverWaitingEvents)
{
    CommStopEvent stop;
    // Set before the wait begins and with a byte on its way, so the wait may find both reasons to
    // return and has to choose the stop.
    stop.Set();
    pty.Write("x");
    std::uint32_t mask = 0;
    EXPECT_EQ(dev->WaitCommEvent(mask, stop), CommWaitResult::Stopped);
}

TEST_F(Device, MaskChangeEndsAPendingWait)
{
    CommStopEvent stop;
    auto done = std::async(std::launch::async, [&] {
        std::uint32_t mask = 0xDEAD;
        const CommWaitResult r = dev->WaitCommEvent(mask, stop);
        return WaitOutcome{r, mask};
    });
    // A change before the wait has begun does not end it, and nothing shows when it has begun:
    // change the mask again after each bounded wait for the result.
    std::optional<WaitOutcome> got;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_EQ(dev->SetCommMask(0), 0);
        if (done.wait_for(100ms) == std::future_status::ready)
            got = done.get();
    }
    if (!got) {
        // Without the stop, get() would block on a wait that nothing else ends.
        stop.Set();
        done.get();
        FAIL() << "SetCommMask did not end the wait";
    }
    EXPECT_EQ(got->result, CommWaitResult::Event);
    // The end of a wait by a mask change shows as an event with mask 0, which replaces the start
    // value.
    EXPECT_EQ(got->mask, 0u);

    // A change made while nobody waits does not end the next wait.
    EXPECT_FALSE(WaitWithin(*dev, 200ms));
}

TEST_F(Device, HangUpEndsTheWaitOnceAsLostThenNothingIsWaitedOn)
{
    CommStopEvent stop;
    auto done = std::async(std::launch::async, [&] {
        std::uint32_t mask = 0xDEAD;
        CommWaitResult r = dev->WaitCommEvent(mask, stop);
        return WaitOutcome{r, mask};
    });
    // The close may come before or after the other thread has begun to wait, and both orders must
    // end in the same result.
    pty.CloseMaster();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "a gone device did not end the wait";
    const WaitOutcome lost = done.get();
    EXPECT_EQ(lost.result, CommWaitResult::Lost);
    EXPECT_EQ(lost.mask, 0u);

    // Reported once: later waits sleep without CPU until stopped, and reads report the hang-up.
    const double cpuBefore = ProcessCpuSeconds();
    // A closed terminal stays in the hang-up state, so a wait that kept polling it would return
    // over and over and use up to half a second of CPU here.
    EXPECT_FALSE(WaitWithin(*dev, 500ms));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    RecordProperty("cpu_ms_after_hangup", std::to_string(int(cpu * 1000)));
    EXPECT_LT(cpu, 0.1) << "the wait burnt CPU after the hang-up";
    char buf[8];
    std::uint32_t read = 99;
    EXPECT_EQ(dev->ReadFile(buf, sizeof buf, read), EIO);
    EXPECT_EQ(read, 0u);
    // The first read used the immediate timeouts. With a total timeout set, the hang-up must also
    // come back as an error and not as a timed-out read of 0 bytes.
    ASSERT_EQ(dev->SetCommTimeouts({0, 0, 100, 0, 0}), 0);
    EXPECT_EQ(dev->ReadFile(buf, sizeof buf, read), EIO);
}

TEST_F(Device, HangUpMakesTheWaitHandleReadableOnceForLost)
{
    const int handle = dev->WaitHandle();
    pty.CloseMaster();
    pollfd p{handle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::uint32_t mask = 0xDEAD;
    EXPECT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Lost);
    EXPECT_EQ(mask, 0u);
    // The hang-up itself lasts, so the handle falls quiet only because taking the loss ends the
    // watch on it.
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a gone device keeps the loop awake";
    EXPECT_EQ(dev->TakeCommEvent(mask), CommWaitResult::Event);
    EXPECT_EQ(mask, 0u);
}

TEST_F(Device, ReadsHonourTheTimeouts)
{
    // The timeouts are, in order, the gap between bytes, the read multiplier and constant, then
    // the two for writing. With multiplier 10, constant 100 and a count of 10 a read may last 10 *
    // 10 + 100 = 200 ms. Lower bounds stand 10 ms below the nominal time, upper ones leave room
    // for a busy machine.
    struct Case {
        const char* what;
        COMMTIMEOUTS t;
        std::string waiting;
        std::uint32_t count, expect;
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"immediate, fewer waiting", {kMax, 0, 0, 100, 1000}, "abc", 10, 3, 0ms, 150ms},
        {"immediate, more waiting", {kMax, 0, 0, 100, 1000}, "abcdef", 4, 4, 0ms, 150ms},
        {"immediate, nothing", {kMax, 0, 0, 100, 1000}, "", 10, 0, 0ms, 150ms},
        {"total, nothing", {0, 0, 200, 0, 0}, "", 10, 0, 190ms, 2000ms},
        {"total with multiplier, some", {0, 10, 100, 0, 0}, "ab", 10, 2, 190ms, 2000ms},
        {"total, all there", {0, 0, 5000, 0, 0}, "abcd", 4, 4, 0ms, 1000ms},
        {"gap after the first byte", {60, 0, 0, 0, 0}, "abc", 10, 3, 50ms, 2000ms},
        {"any bytes end it", {kMax, kMax, 5000, 0, 0}, "ab", 10, 2, 0ms, 1000ms},
        {"first byte awaited", {kMax, kMax, 200, 0, 0}, "", 10, 0, 190ms, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows leave bytes behind: one reads 4 of "abcdef", and without the purge "ef" would turn
        // up in the next.
        ASSERT_EQ(dev->PurgeComm(PURGE_RXCLEAR), 0);
        if (!c.waiting.empty()) {
            pty.Write(c.waiting);
            // The bytes are queued before the clock starts, so delivery time does not count
            // towards the measured read.
            WaitUntilQueued(*dev, static_cast<std::uint32_t>(c.waiting.size()));
        }
        ASSERT_EQ(dev->SetCommTimeouts(c.t), 0);
        std::vector<char> buf(c.count);
        std::uint32_t read = 99;
        const auto start = Clock::now();
        // A timeout is no error: the call succeeds and the count tells how much came, 0 included.
        ASSERT_EQ(dev->ReadFile(buf.data(), c.count, read), 0);
        const auto took = Clock::now() - start;
        EXPECT_EQ(read, c.expect);
        EXPECT_EQ(std::string(buf.data(), read), c.waiting.substr(0, read));
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(Device, InputQueueFillEventAndPurge)
{
    ASSERT_EQ(dev->SetupComm(100, 100), 0);
    ASSERT_EQ(dev->SetupComm(0, 100), EINVAL);
    ASSERT_EQ(dev->SetupComm(100, 0xFFFFFFFD), EINVAL);  // a negative size from the settings
    // One byte short of the mark, which for a queue of 100 is 80. That also shows the refused
    // sizes above changed nothing.
    pty.Write(std::string(79, 'a'));
    // Written out here instead of using the helper because the mask of each event has to be
    // checked on the way up.
    for (int pass = 0; pass < 20 && Waiting(*dev) < 79; ++pass) {
        auto w = WaitWithin(*dev, 5s);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->mask & EV_RX80FULL, 0u) << "below 80 of 100";
    }
    ASSERT_EQ(Waiting(*dev), 79u);
    pty.Write("b");
    auto w = WaitWithin(*dev, 5s);
    ASSERT_TRUE(w);
    // The single byte both is new and takes the queue from 79 to 80, so the two events come in one
    // mask.
    EXPECT_EQ(w->mask, std::uint32_t(EV_RXCHAR | EV_RX80FULL));

    // A pty has no counters and no modem lines: no errors and all lines off, not failures.
    std::uint32_t errors = 1, status = 1;
    COMSTAT stat;
    ASSERT_EQ(dev->ClearCommError(errors, stat), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 80u);
    ASSERT_EQ(dev->GetCommModemStatus(status), 0);
    EXPECT_EQ(status, 0u);

    // Aborting cancels nothing and keeps the bytes; clearing drops them.
    ASSERT_EQ(dev->PurgeComm(PURGE_TXABORT | PURGE_RXABORT), 0);
    EXPECT_EQ(Waiting(*dev), 80u);
    ASSERT_EQ(dev->PurgeComm(PURGE_TXCLEAR | PURGE_RXCLEAR), 0);
    EXPECT_EQ(Waiting(*dev), 0u);
}

TEST_F(Device, WaitAndReadsRunSideBySide)
{
    // The event thread waits while this thread reads and reconfigures, as with overlapped I/O.
    CommStopEvent stop;
    std::atomic<int> events{0};
    std::thread waiter([&] {
        std::uint32_t mask = 0;
        // Each mask change by the other thread can end a wait with an empty mask. That still
        // counts as an event, so the loop just waits again until stopped.
        while (dev->WaitCommEvent(mask, stop) == CommWaitResult::Event)
            if (mask & EV_RXCHAR)
                ++events;
    });
    std::string got;
    constexpr int kBytes = 200;
    for (int i = 0; i < kBytes; ++i) {
        pty.Write(std::string(1, static_cast<char>(i)));
        ASSERT_EQ(dev->SetCommTimeouts({0, 0, 5000, 0, 0}), 0);
        // Repeated in every round to interrupt the pending wait on purpose while a byte is
        // arriving. The read below must still get that byte.
        ASSERT_EQ(dev->SetCommMask(kAllEvents), 0);
        char c = 0;
        std::uint32_t read = 0;
        ASSERT_EQ(dev->ReadFile(&c, 1, read), 0);
        ASSERT_EQ(read, 1u);
        got.push_back(c);
    }
    // Before the join, since the waiter leaves its loop only when the wait returns something other
    // than an event.
    stop.Set();
    waiter.join();
    ASSERT_EQ(got.size(), std::size_t(kBytes));
    for (int i = 0; i < kBytes; ++i)
        EXPECT_EQ(static_cast<unsigned char>(got[i]), i);
}

// Writes take what the output queue has room for and never wait, even while the reading side's
// open file is blocking (as a read that sleeps leaves it): the output handle is writable
// exactly while there is room, what was taken comes out unchanged, and a hang-up fails writes.
TEST_F(Device, WritesTakeWhatFitsWithoutWaitingAndTheOutputHandleTellsOfRoom)
{
    const int input = dev->InputHandle();
    const int flags = fcntl(input, F_GETFL);
    ASSERT_EQ(fcntl(input, F_SETFL, flags & ~O_NONBLOCK), 0);
    const int handle = dev->OutputHandle();
    ASSERT_GE(handle, 0);
    pollfd room{handle, POLLOUT, 0};
    EXPECT_EQ(poll(&room, 1, 0), 1) << "an empty queue has room";

    // Filled until a write takes nothing and the handle agrees (the pty moves bytes on towards
    // the master for a while); bounded by far more than a pty holds.
    std::string sent;
    std::string chunk(4096, '\0');
    bool full = false;
    for (int i = 0; i < 2000 && !full; ++i) {
        for (std::size_t j = 0; j < chunk.size(); ++j)
            chunk[j] = char(i * 31 + int(j));
        std::uint32_t written = 0;
        ASSERT_EQ(dev->WriteFile(chunk.data(), std::uint32_t(chunk.size()), written), 0);
        sent.append(chunk, 0, written);
        full = written == 0 && poll(&room, 1, 0) == 0;
    }
    ASSERT_TRUE(full) << sent.size() << " bytes taken, never full";
    EXPECT_GT(sent.size(), 4096u);

    // The master reads: every byte as written, and room again.
    const std::string got = pty.Read(sent.size());
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or others";
    EXPECT_EQ(poll(&room, 1, 5000), 1);
    std::uint32_t written = 0;
    EXPECT_EQ(dev->WriteFile("after", 5, written), 0);
    EXPECT_EQ(written, 5u);
    ASSERT_EQ(fcntl(input, F_SETFL, flags), 0);

    pty.CloseMaster();
    EXPECT_EQ(dev->WriteFile("gone", 4, written), EIO);
    EXPECT_EQ(written, 0u);
}
