// The path watcher on temporary folders with links to real pseudo-terminals.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "serial/device/DevicePathWatcher.h"
#include "tests/support/LinkFolder.h"
#include "tests/support/PtyPair.h"

namespace {

// Changes are queued by the system call that makes them, so a short bound is plenty;
// "not readable" is looked at without waiting at all.
bool Readable(const DevicePathWatcher& w, int timeoutMs = 2000)
{
    pollfd p{w.Fd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// Whether a change that concerns the path is queued, looked at without waiting. Other
// tests make and remove pseudo-terminals at any time, so the folder of a pty may wake the
// watcher whatever this test does: only what concerns the path counts.
bool PathChangeQueued(DevicePathWatcher& w) { return Readable(w, 0) && w.TakeChanges(); }

// The watcher woke, and what woke it concerned the watched path.
::testing::AssertionResult PathChanged(DevicePathWatcher& w)
{
    if (!Readable(w))
        return ::testing::AssertionFailure() << "the watcher did not wake";
    if (!w.TakeChanges())
        return ::testing::AssertionFailure() << "the changes did not concern the path";
    return ::testing::AssertionSuccess();
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

// A folder of its own for the test's links and folders, and a watcher for the test to point.
class PathWatcher : public ::testing::Test {
protected:
    LinkFolder dir;
    DevicePathWatcher w;
};

// The same with a link in the folder to a pseudo-terminal.
class WatchedLink : public PathWatcher {
protected:
    WatchedLink() { PointAt(link, pty.SlavePath()); }

    const std::string link = dir / "ttyBRX0";
    PtyPair pty;
};

TEST_F(WatchedLink, ALinkRemovedMadeAndRepointedIsSeenAndTheDeviceFollowsIt)
{
    w.Watch(link);
    EXPECT_TRUE(w.DevicePresent());
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir.Path(), FolderOf(pty.SlavePath())}));
    EXPECT_FALSE(PathChangeQueued(w));

    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent());
    EXPECT_FALSE(PathChangeQueued(w)) << "taken changes stay taken";

    PtyPair second;
    PointAt(link, second.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());

    // Re-pointed while present: the node went nowhere, the link changed.
    PtyPair third;
    PointAt(link, third.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());
}

TEST_F(WatchedLink, TheTargetNodeGoingAwayBehindAnUnchangedLinkIsSeen)
{
    w.Watch(link);
    ASSERT_TRUE(w.DevicePresent());

    // A hang-up removes the pseudo-terminal's node, as an unplug removes a USB adapter's.
    pty.CloseMaster();
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent());
    struct stat st{};
    EXPECT_NE(::lstat(link.c_str(), &st), -1) << "the link itself stays, dangling";
}

TEST_F(WatchedLink, ChangesBesideThePathWakeButDoNotConcernIt)
{
    w.Watch(link);

    std::ofstream(dir / "other").put('x');
    ASSERT_TRUE(::symlink("/nowhere", (dir / "ttyBRX00").c_str()) == 0);
    ASSERT_TRUE(Readable(w));
    EXPECT_FALSE(w.TakeChanges());
    // Another pseudo-terminal coming and going is not ours either.
    { PtyPair neighbour; }
    ASSERT_TRUE(Readable(w));
    EXPECT_FALSE(w.TakeChanges());
    EXPECT_TRUE(w.DevicePresent());

    // Writing to a file beside it is not asked for at all: seen on a path whose folders
    // hold no pseudo-terminals, so nothing else can wake the watcher.
    LinkFolder quiet;
    std::ofstream(quiet / "other").put('x');
    DevicePathWatcher q;
    q.Watch(quiet / "ttyBRX0");
    std::ofstream(quiet / "other", std::ios::app).put('y');
    EXPECT_FALSE(Readable(q, 0));
}

// A server's other sessions make and remove terminals beside the one waited for: each batch
// of their changes costs one read, and nothing is looked at until a change names the path;
// only a change of a link or folder on it sets the watches anew.
TEST_F(PathWatcher, ChangesBesideAWaitedPathCostOneReadABatchAndNoLook)
{
    LinkFolder nodes;  // stands for /dev/pts, with no strangers' terminals in it
    const std::string link = dir / "dev";
    PointAt(link, nodes / "5");
    w.Watch(link);
    const DevicePathWatcher::Spent armed = w.Spending();

    constexpr int kBatches = 50;
    for (int i = 0; i < kBatches; ++i) {
        const std::string node = nodes / std::to_string(6 + i % 4), other = dir / "other";
        std::ofstream(node).put('x');
        ASSERT_EQ(::symlink(node.c_str(), other.c_str()), 0);
        ASSERT_EQ(::unlink(other.c_str()), 0);
        ASSERT_EQ(::unlink(node.c_str()), 0);
        ASSERT_TRUE(Readable(w));
        ASSERT_FALSE(w.TakeChanges());
    }
    EXPECT_EQ(w.Spending().reads - armed.reads, kBatches);
    EXPECT_EQ(w.Spending().looks, armed.looks);

    // The node the link names made and gone, as another session's terminal at that number:
    // looked at, but the watches stand.
    for (int i = 0; i < 3; ++i) {
        std::ofstream(nodes / "5").put('x');
        ASSERT_TRUE(PathChanged(w));
        ASSERT_EQ(::unlink((nodes / "5").c_str()), 0);
        ASSERT_TRUE(PathChanged(w));
    }
    EXPECT_EQ(w.Spending().arms, armed.arms);
    // Many such changes in one read: the entry is looked at once.
    const int looked = w.Spending().looks;
    for (int i = 0; i < 3; ++i) {
        std::ofstream(nodes / "5").put('x');
        ASSERT_EQ(::unlink((nodes / "5").c_str()), 0);
    }
    ASSERT_TRUE(PathChanged(w));
    EXPECT_EQ(w.Spending().looks, looked + 1);

    // The link re-pointed, and a link made at the end: the watches follow both.
    PointAt(link, dir / "hop");
    ASSERT_TRUE(PathChanged(w));
    EXPECT_EQ(w.WatchedFolders(), std::set<std::string>{dir.Path()});
    ASSERT_EQ(::symlink((nodes / "7").c_str(), (dir / "hop").c_str()), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir.Path(), nodes.Path()}));
    std::ofstream(nodes / "7").put('x');
    EXPECT_TRUE(PathChanged(w));
}

TEST_F(PathWatcher, AChainOfRelativeLinksIsWatchedAtEveryLinkAndReArmedWhenAnInnerLinkMoves)
{
    // by-id/usb-X -> ../current -> /dev/pts/N, the shape of /dev/serial/by-id.
    ASSERT_EQ(::mkdir((dir / "by-id").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "other").c_str(), 0700), 0);
    const std::string outer = dir / "by-id/usb-X";
    PtyPair first, second;
    PointAt(dir / "current", first.SlavePath());
    PointAt(outer, "../current");
    w.Watch(outer);
    EXPECT_TRUE(w.DevicePresent());
    EXPECT_EQ(w.WatchedFolders(),
              (std::set<std::string>{dir / "by-id", dir.Path(), FolderOf(first.SlavePath())}));

    // The inner link now leads through another folder; the watch follows it there.
    PointAt(dir / "other/next", second.SlavePath());
    EXPECT_FALSE(w.TakeChanges());
    PointAt(dir / "current", "other/next");
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir / "by-id", dir.Path(), dir / "other",
                                                         FolderOf(second.SlavePath())}));
    ASSERT_EQ(::unlink((dir / "other/next").c_str()), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent());
}

TEST_F(PathWatcher, AMissingFolderIsAwaitedInTheNearestOneThatExistsAndWatchedOnceMade)
{
    const std::string path = dir / "serial/by-id/usb-X";
    w.Watch(path);
    EXPECT_FALSE(w.DevicePresent());
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir.Path()}));

    ASSERT_EQ(::mkdir((dir / "serial").c_str(), 0700), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir / "serial"}));
    ASSERT_EQ(::mkdir((dir / "serial/by-id").c_str(), 0700), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent());

    PtyPair pty;
    PointAt(path, pty.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());

    // The folder goes with its last link, and comes back with the next device.
    ASSERT_EQ(std::system(("rm -rf '" + dir / "serial/by-id" + "'").c_str()), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent());
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{dir / "serial"}));
    ASSERT_EQ(::mkdir((dir / "serial/by-id").c_str(), 0700), 0);
    PointAt(path, pty.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());
}

// udev removes /dev/serial/by-id with its last device and makes it again with the next: a
// folder that goes between finding it and watching it is a missing folder, awaited in the one
// above. Refused instead, the bridge would switch off for a device coming back.
TEST_F(PathWatcher, AFolderThatGoesWhileItIsBeingWatchedIsAwaitedInTheOneAbove)
{
    const std::string folder = dir / "by-id";
    const std::string path = folder + "/usb-X";
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 2'000'000 && !stop; ++i) {
            ::mkdir(folder.c_str(), 0700);
            ::rmdir(folder.c_str());
        }
    });
    int refused = 0, unwatched = 0, watches = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (; watches < 100000 && std::chrono::steady_clock::now() < end; ++watches) {
        try {
            w.Watch(path);
            unwatched += w.WatchedFolders().empty();
        } catch (const std::system_error&) {
            ++refused;
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(refused, 0) << "of " << watches << " watches";
    EXPECT_EQ(unwatched, 0) << "of " << watches << " watches";

    // Still awaited: the folder made and a device linked in it are seen.
    w.Watch(path);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(PathChanged(w));
    PtyPair pty;
    PointAt(path, pty.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());
}

// udev makes /dev/serial/by-id anew together with the link in it: the link is written before
// the folder can be watched, and the folder's going or making is what tells of it, whether the
// watcher looked while it was gone or not.
TEST(DevicePathWatcher, ALinkInAFolderMadeAnewAfterTheLossCountsAsWrittenSinceTheLoss)
{
    for (const bool lookedWhileGone : {true, false}) {
        SCOPED_TRACE(lookedWhileGone ? "looked while the folder was gone" : "replaced between two looks");
        LinkFolder dir;
        const std::string folder = dir / "by-id";
        const std::string link = folder + "/usb-X";
        PtyPair pty;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        PointAt(link, pty.SlavePath());
        DevicePathWatcher w;
        w.Watch(link);
        w.ForgetLinkWrites();
        w.DeviceGone();

        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
        if (lookedWhileGone) {
            ASSERT_TRUE(PathChanged(w));
            EXPECT_FALSE(w.DevicePresent());
        }
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        PointAt(link, pty.SlavePath());
        ASSERT_TRUE(PathChanged(w));
        EXPECT_TRUE(w.DevicePresent());
        EXPECT_TRUE(w.LinkWritten());
        EXPECT_TRUE(w.LinkWrittenSinceGone());
    }
}

TEST_F(PathWatcher, OnlyACharacterDeviceCountsAsPresent)
{
    const std::string path = dir / "ttyBRX0";
    w.Watch(path);
    std::ofstream(path).put('x');
    ASSERT_TRUE(PathChanged(w));
    EXPECT_FALSE(w.DevicePresent()) << "a plain file";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(w.DevicePresent()) << "a FIFO";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path().c_str(), path.c_str()), 0);
    EXPECT_FALSE(w.DevicePresent()) << "a link to a folder";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
    ASSERT_TRUE(Readable(w));
    EXPECT_TRUE(w.TakeChanges()) << "a link loop is followed only so far";
    EXPECT_FALSE(w.DevicePresent());
}

TEST_F(WatchedLink, ANodeGivenItsGroupIsSeenAndCountsAsSettled)
{
    struct stat st{};
    ASSERT_EQ(::stat(pty.SlavePath().c_str(), &st), 0);
    if (::chown(pty.SlavePath().c_str(), 0, 0) != 0)
        GTEST_SKIP() << "cannot give the pseudo-terminal to root:root here";
    w.Watch(link);
    EXPECT_TRUE(w.DevicePresent());
    EXPECT_FALSE(w.DeviceSettled()) << "root:root, as devtmpfs makes a node";

    // What udev does next: group and mode.
    ASSERT_EQ(::chown(pty.SlavePath().c_str(), 0, 20), 0);
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0660), 0);
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DeviceSettled());
    ::chown(pty.SlavePath().c_str(), st.st_uid, st.st_gid);
    ::chmod(pty.SlavePath().c_str(), st.st_mode & 07777);
}

TEST_F(PathWatcher, APathWithNoFolderToWatchIsRefusedRatherThanWaitedOnForever)
{
    std::ofstream(dir / "plain").put('x');
    EXPECT_THROW(w.Watch(dir / "plain/ttyBRX0"), std::system_error);
    EXPECT_TRUE(w.WatchedFolders().empty());
}

TEST(DevicePathWatcher, OneInstanceServesOnePathAfterAnotherAndClearedHearsNothing)
{
    LinkFolder a, b;
    PtyPair pty;
    PointAt(a / "ttyA", pty.SlavePath());
    DevicePathWatcher w;
    w.Watch(a / "ttyA");
    ASSERT_EQ(::unlink((a / "ttyA").c_str()), 0);  // queued for the old path, dropped by the next Watch

    w.Watch(b / "ttyB");
    EXPECT_EQ(w.WatchedFolders(), (std::set<std::string>{b.Path()}));
    EXPECT_FALSE(Readable(w, 0));
    PointAt(a / "ttyA", pty.SlavePath());
    EXPECT_FALSE(Readable(w, 0)) << "the old path's folder is not watched any more";
    PointAt(b / "ttyB", pty.SlavePath());
    ASSERT_TRUE(PathChanged(w));
    EXPECT_TRUE(w.DevicePresent());

    w.Clear();
    EXPECT_TRUE(w.WatchedFolders().empty());
    EXPECT_FALSE(Readable(w, 0));
    ASSERT_EQ(::unlink((b / "ttyB").c_str()), 0);
    EXPECT_FALSE(Readable(w, 0));
    EXPECT_FALSE(w.DevicePresent());
}
