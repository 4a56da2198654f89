#include "app/window/Unit1_p.h"
#include "tests/reliability/BridgeNet.h"

#include <malloc.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "serial/CPort.h"
#include "tests/support/Wait.h"

namespace {
int Entries(const char* folder)
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

// Threads of ours that are not on their way out. A joined thread may still be listed for a
// moment, but it set PF_EXITING before the join could return. Qt's shared pool is Qt's.
int LiveThreads()
{
    constexpr unsigned long PF_EXITING = 0x4;
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;  // gone while we looked
        std::istringstream fields(line.substr(close + 1));
        std::string skip;
        unsigned long flags = 0;
        for (int i = 0; i < 6; ++i)
            fields >> skip;  // state, ppid, pgrp, session, tty_nr, tpgid
        fields >> flags;
        if (!(flags & PF_EXITING) && name != "Thread (pooled)")
            ++n;
    }
    return n;
}

long VmRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}
}  // namespace

ProcessLevels ProcessLevels::Now()
{
    // Qt's shared pool keeps idle threads (image conversion while painting) for a while.
    QThreadPool::globalInstance()->waitForDone();
    ProcessLevels l;
    l.fds = Entries("/proc/self/fd") - 1;  // less the iterator's own descriptor
    l.threads = LiveThreads();
    l.rssKiB = VmRssKiB();
    l.heapBytes = mallinfo2().uordblks;
    return l;
}

bool SanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void ExpectLevelsKept(const ProcessLevels& before, const ProcessLevels& after)
{
    // In-use heap may differ by what Qt and the C library keep on the way (a forwarding thread
    // per switch-on: measured up to 20 KiB over 1000); a leak of one block per cycle of the
    // thousand is 32 KiB or more, and still fails.
    constexpr std::size_t kHeapSlackBytes = 28 * 1024;
    // Resident memory also counts the allocator's free pages it keeps.
    constexpr long kRssSlackKiB = 1024;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    if (!SanitizedBuild()) {
        EXPECT_LE(after.heapBytes, before.heapBytes + kHeapSlackBytes);
        EXPECT_LE(after.rssKiB, before.rssKiB + kRssSlackKiB);
    }
}

char StreamByte(std::uint64_t offset)
{
    // Period 251 (prime) against power-of-two chunk sizes: a lost or repeated piece shows.
    return char((offset % 251) ^ ((offset >> 8) & 0xFF));
}

double CpuSecondsWhileIdle(std::chrono::milliseconds span)
{
    const double before = ProcessCpuSeconds();
    RunLoopUntil([] { return false; }, span);
    return ProcessCpuSeconds() - before;
}

void BridgeNet::SetUp()
{
    std::string why;
    if (!InPrivateNamespace(&why))
        GTEST_SKIP() << "cannot make a private network namespace: " << why;
    if (!RemakePeer())
        GTEST_SKIP() << "cannot make a peer namespace";
}

bool BridgeNet::RemakePeer()
{
    peer_.reset();
    std::string why;
    peer_ = VethPeer::Create(&why);
    if (!peer_)
        ADD_FAILURE() << why;
    return peer_ != nullptr;
}

void BridgeNet::Click(TForm1& f) { TestParts(f).aktiv_chk->click(); }
