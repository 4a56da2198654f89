// The port on a real pseudo-terminal through the POSIX backend.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "serial/EComPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"

namespace {

using namespace std::chrono_literals;

// Opens the port on the slave side of a pseudo-terminal, writes to the master side and runs the
// main loop until OnRxChar has seen the bytes. Arrival is not immediate and may be split, so the
// tests wait for a condition and mostly compare totals or the last count. Quiet stretches measure
// CPU time to show that the loop sleeps, also with bytes left unread or the device gone. The last
// tests try names that cannot be opened. This id is taken during static initialisation, on the
// main thread, for handlers to compare with.
const std::thread::id kMainThread = std::this_thread::get_id();

// Runs the loop for a quiet stretch and gives the CPU time used meanwhile.
double CpuOverQuietSecond()
{
    // Time used by the whole process, so a spinning helper thread would count as well. A busy wait
    // would use about a full second here; the tests allow 0.1.
    const double before = ProcessCpuSeconds();
    RunLoopUntil([] { return false; }, 1s);
    return ProcessCpuSeconds() - before;
}

// Records OnRxChar counts; reads them unless told to leave the bytes.
struct RxChars {
    TComPort& port;
    bool read = true;
    std::vector<int> counts;
    std::string bytes;
    bool offMain = false;
    // The handler keeps `this`, so the object must stay where it is while the port can raise
    // events.
    explicit RxChars(TComPort& p) : port(p)
    {
        port.SetOnRxChar([this](TObject*, int count) {
            counts.push_back(count);
            offMain |= std::this_thread::get_id() != kMainThread;
            // The count is noted but the bytes stay in the port, so the next count includes them.
            if (!read)
                return;
            std::string buffer(static_cast<std::size_t>(count), '\0');
            int n = port.ReadBytes(buffer.data(), count);
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        });
    }
};

struct PtyPort : ::testing::Test {
    // Declared before the port and so destroyed after it: the port closes while the master side
    // still exists.
    PtyPair pty;
    TComPort port{nullptr};
    void SetUp() override { port.SetPort(pty.SlavePath()); }
};

int ThreadCount()
{
    int n = 0;
    // Linux lists one entry here for each thread of the process.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST_F(PtyPort, BytesReachOnRxCharOnTheMainThreadAndReadAtOnce)
{
    RxChars rx(port);
    // Counted before opening, so a thread started by the port would show as one more.
    const int threads = ThreadCount();
    port.OpenPort();
    ASSERT_TRUE(port.Connected());
    EXPECT_EQ(ThreadCount(), threads) << "the main loop waits on a tty itself";
    // The length is given because of the zero byte inside: five letters and three special bytes
    // make 8. A terminal in line mode would take 0x7f as erase, so this also needs the device in
    // raw mode.
    const std::string sent("chunk\0\x7f\xff", 8);
    pty.Write(sent);
    ASSERT_TRUE(RunLoopUntil([&] { return rx.bytes.size() >= sent.size(); }));
    EXPECT_EQ(rx.bytes, sent);
    EXPECT_FALSE(rx.offMain);
    int total = 0;
    for (int c : rx.counts) {
        EXPECT_GT(c, 0);
        total += c;
    }
    // A byte left unread would be counted twice. Split as 5 and 3, for example, the counts add up
    // to exactly 8.
    EXPECT_EQ(total, static_cast<int>(sent.size())) << "each count was read in full";
}

TEST_F(PtyPort, UnreadBytesWaitQuietlyForTheNextByte)
{
    RxChars rx(port);
    rx.read = false;
    port.OpenPort();
    // Single bytes, so that each write is one wake of the device.
    pty.Write("a");
    ASSERT_TRUE(RunLoopUntil([&] { return rx.counts == std::vector<int>({1}); }));
    pty.Write("b");
    ASSERT_TRUE(RunLoopUntil([&] { return rx.counts.size() == 2; }));
    EXPECT_EQ(rx.counts.back(), 2) << "the unread byte is counted again";
    EXPECT_LT(CpuOverQuietSecond(), 0.1);
    EXPECT_EQ(rx.counts, std::vector<int>({1, 2})) << "nothing new arrived, nothing raised";
    pty.Write("cd");
    // "cd" may arrive as one event or two, with counts of 4 or of 3 and 4, so only the last count
    // is awaited.
    ASSERT_TRUE(RunLoopUntil([&] { return rx.counts.back() == 4; }));
    char buffer[16];
    EXPECT_EQ(port.ReadBytes(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// More than the device's own queue holds, left unread: the rest waits in the driver, and
// the loop, which then cannot look through the input handle, still sleeps and still raises
// an event for each arrival.
TEST_F(PtyPort, AFullDeviceQueueStillRaisesAnEventPerArrivalAndKeepsEveryByte)
{
    RxChars rx(port);
    rx.read = false;
    port.OpenPort();
    std::string sent(6000, '\0');
    // i * 7 repeats every 256 bytes; i / 251 shifts the pattern, so a lost or doubled block shows.
    // Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 as a byte.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 7 + i / 251);
    pty.Write(sent);
    // The count grows while the bytes come in; it has to reach the full number, including those
    // the device queue has no room for.
    ASSERT_TRUE(RunLoopUntil([&] { return !rx.counts.empty() && rx.counts.back() == 6000; }))
        << "last count " << (rx.counts.empty() ? -1 : rx.counts.back());
    const std::size_t events = rx.counts.size();
    EXPECT_LT(CpuOverQuietSecond(), 0.1);
    EXPECT_EQ(rx.counts.size(), events) << "nothing new arrived, nothing raised";
    pty.Write("!");
    ASSERT_TRUE(RunLoopUntil([&] { return rx.counts.back() == 6001; }));
    // Switched on only after the event for "!", so that one leaves its bytes too and the event for
    // "?" starts reading the whole backlog.
    rx.read = true;
    pty.Write("?");
    ASSERT_TRUE(RunLoopUntil([&] { return rx.bytes.size() >= 6002; }));
    EXPECT_EQ(rx.bytes, sent + "!?");
}

// A handler that runs a nested loop (a modal box) while bytes arrive is not entered again;
// their event follows once it has returned, and the bytes keep their order.
TEST_F(PtyPort, BytesArrivingInsideAHandlersNestedLoopComeAfterItReturns)
{
    std::vector<int> counts;
    std::string bytes;
    int depth = 0, deepest = 0;
    port.SetOnRxChar([&](TObject*, int count) {
        // `deepest` would become 2 if the handler were entered again from its own nested loop.
        deepest = std::max(deepest, ++depth);
        counts.push_back(count);
        // Only the first call nests; the 200 ms give "later" time to arrive while the handler is
        // still running.
        if (counts.size() == 1) {
            pty.Write("later");
            RunLoopUntil([] { return false; }, 200ms);
        }
        // Reads just the count given at entry. That is 5 in the first call, so "later" stays
        // behind for the next event although it has already arrived.
        std::string buffer(static_cast<std::size_t>(count), '\0');
        bytes.append(buffer.data(), static_cast<std::size_t>(port.ReadBytes(buffer.data(), count)));
        --depth;
    });
    port.OpenPort();
    pty.Write("first");
    ASSERT_TRUE(RunLoopUntil([&] { return bytes.size() >= 10; }));
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(bytes, "firstlater");
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts[0], 5);
}

TEST_F(PtyPort, ClosingDiscardsWaitingBytes)
{
    RxChars rx(port);
    rx.read = false;
    port.OpenPort();
    pty.Write("stale");
    ASSERT_TRUE(RunLoopUntil([&] { return !rx.counts.empty() && rx.counts.back() == 5; }));
    port.ClosePort();
    rx.read = true;
    // Forgets the counts of the first opening, so the check below sees only those after reopening.
    rx.counts.clear();
    port.OpenPort();
    pty.Write("Q");
    ASSERT_TRUE(RunLoopUntil([&] { return !rx.bytes.empty(); }));
    EXPECT_EQ(rx.bytes, "Q");
    // If the five old bytes had survived the close, this count would be 6.
    EXPECT_EQ(rx.counts, std::vector<int>({1}));
}

TEST_F(PtyPort, ThreadSyncHandlerExceptionEndsEventsUntilReopen)
{
    int calls = 0;
    port.SetOnRxChar([&](TObject*, int) {
        ++calls;
        throw Exception("send failed");
    });
    port.OpenPort();
    pty.Write("x");
    ASSERT_TRUE(RunLoopUntil([&] { return calls == 1; }));
    // The exception ends the watching but not the connection, so the port has to be closed and
    // opened again to get events.
    EXPECT_FALSE(port.WatchingEvents());
    EXPECT_TRUE(port.Connected());
    pty.Write("y");
    EXPECT_FALSE(RunLoopUntil([&] { return calls > 1; }, 300ms)) << "no further events";

    std::string got;
    port.SetOnRxChar([&](TObject*, int count) {
        char buffer[16];
        got.append(buffer, static_cast<std::size_t>(port.ReadBytes(buffer, count)));
    });
    port.ClosePort();
    port.OpenPort();
    pty.Write("z");
    ASSERT_TRUE(RunLoopUntil([&] { return !got.empty(); }));
    // "x" was never read, as the handler threw first, and "y" came while nothing was watched; the
    // close discards both.
    EXPECT_EQ(got, "z");
}

TEST_F(PtyPort, HangUpRaisesOnlyTheLossAndClosesPromptly)
{
    int events = 0, lost = 0;
    RxChars rx(port);
    port.SetOnError([&](TObject*, TComErrors) { ++events; });
    port.SetOnBreak([&](TObject*) { ++events; });
    port.SetOnDeviceLost([&](TObject*) { ++lost; });
    port.OpenPort();
    pty.CloseMaster();
    EXPECT_LT(CpuOverQuietSecond(), 0.1);
    EXPECT_TRUE(rx.counts.empty());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(port.Connected()) << "left to the owner to close";
    EXPECT_NE(flock(pty.Slave(), LOCK_EX | LOCK_NB), 0) << "the open port holds the device's lock";
    // A close that waited on the gone device would hang for good, or for a time-out of seconds;
    // the bound is far above what a close takes even on a loaded sanitizer run.
    const auto start = std::chrono::steady_clock::now();
    port.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(flock(pty.Slave(), LOCK_EX | LOCK_NB), 0) << "the device was let go";
}

TEST_F(PtyPort, SecondPortOnTheSameDeviceIsRefused)
{
    port.OpenPort();
    TComPort other(nullptr);
    other.SetPort(pty.SlavePath());
    try {
        other.OpenPort();
        ADD_FAILURE() << "opened twice";
    } catch (const EComPort& e) {
        // The lock's refusal, as the user is told it.
        EXPECT_EQ(e.Failure(), TComFailure::Busy);
        EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 11)");
    }
    EXPECT_FALSE(other.Connected());
    EXPECT_TRUE(port.Connected());
}

TEST(PortOpenFailures, MissingDeviceGivesTheCodeOneText)
{
    for (const char* name : {"/dev/brixel-no-such-port", "COM1"}) {
        TComPort port(nullptr);
        std::vector<std::string> events;
        port.SetOnBeforeOpen([&](TObject*) { events.push_back("BeforeOpen"); });
        port.SetOnAfterOpen([&](TObject*) { events.push_back("AfterOpen"); });
        port.SetOnAfterClose([&](TObject*) { events.push_back("AfterClose"); });
        // The line states are raised on opening too, so this shows that a failed open stops before
        // them.
        port.SetOnCTSChange([&](TObject*, bool) { events.push_back("CTS"); });
        port.SetPort(name);
        try {
            port.OpenPort();
            ADD_FAILURE() << name << " opened";
        } catch (const EComPort& e) {
            EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 2)") << name;
        }
        EXPECT_EQ(events, std::vector<std::string>({"BeforeOpen"}));
        EXPECT_FALSE(port.Connected());
    }
}

TEST(PortOpenFailures, BadNamesGiveCodeOne)
{
    // The process id keeps test runs at the same time from sharing the file.
    const auto file = std::filesystem::temp_directory_path() / ("brixel-port-" + std::to_string(getpid()));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // port tries it.
    std::ofstream(file) << "not a device";
    // An empty name, a plain file, a directory and a character device that is no terminal. Each
    // fails for its own reason, so only the port's error code is compared, not the system's.
    for (const std::string& name : {std::string(), file.string(), std::string("/tmp"), std::string("/dev/null")}) {
        TComPort port(nullptr);
        port.SetPort(name);
        try {
            port.OpenPort();
            ADD_FAILURE() << "'" << name << "' opened";
        } catch (const EComPort& e) {
            EXPECT_EQ(e.ErrorCode(), CError_OpenFailed) << name;
        }
        EXPECT_FALSE(port.Connected());
    }
    std::filesystem::remove(file);
}

}  // namespace

// Writes take what fits and never wait. OnOutputRoom comes once per WaitForOutputRoom, as soon
// as the queue has room, and never unasked; a write to a gone device is its loss.
TEST_F(PtyPort, WritesTakeWhatFitsAndOutputRoomComesOncePerWait)
{
    int rooms = 0, lost = 0;
    port.SetOnOutputRoom([&](TObject*) { ++rooms; });
    port.SetOnDeviceLost([&](TObject*) { ++lost; });
    port.OpenPort();
    EXPECT_FALSE(RunLoopUntil([&] { return rooms > 0; }, 200ms)) << "unasked";
    port.WaitForOutputRoom();
    ASSERT_TRUE(RunLoopUntil([&] { return rooms == 1; })) << "room at once";

    // Filled until a write takes nothing and no room comes for a while: the pty moves bytes on
    // towards the master for a moment after a write. Each room that comes is told once.
    std::string sent;
    std::string chunk(4096, '\0');
    bool steady = false;
    for (int round = 0; round < 50 && !steady; ++round) {
        for (int i = 0; i < 2000; ++i) {
            std::fill(chunk.begin(), chunk.end(), char('a' + (round + i) % 26));
            const int took = port.WriteBytes(chunk.data(), int(chunk.size()));
            sent.append(chunk, 0, std::size_t(took));
            if (took == 0)
                break;
        }
        const int before = rooms;
        port.WaitForOutputRoom();
        const double cpuBefore = ProcessCpuSeconds();
        steady = !RunLoopUntil([&] { return rooms > before; }, 300ms);
        EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.1) << "waiting for room";
        EXPECT_LE(rooms, before + 1);
    }
    ASSERT_TRUE(steady) << "room kept coming without a read";
    const int told = rooms;

    const std::string got = pty.Read(sent.size());
    EXPECT_TRUE(got == sent);
    ASSERT_TRUE(RunLoopUntil([&] { return rooms == told + 1; }));
    EXPECT_FALSE(RunLoopUntil([&] { return rooms > told + 1; }, 200ms)) << "once per wait";

    pty.CloseMaster();
    try {
        port.WriteBytes("gone", 4);
        ADD_FAILURE() << "a write to a gone device";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_WriteFailed);
        EXPECT_EQ(e.WinErrorCode(), EIO);
    }
    ASSERT_TRUE(RunLoopUntil([&] { return lost == 1; }));
    port.ClosePort();
}
