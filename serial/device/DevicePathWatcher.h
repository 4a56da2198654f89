#pragma once
// Tells a caller, without polling, when a device may have come back at its path: inotify
// watches on the folders the path runs through (each link of a symlink chain, the node's own
// folder, or the nearest folder that exists while a part of the path is missing).
#include <cstdint>
#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

// The device path of a port name: a name that starts with "/" is a path, any other lives under /dev/.
std::string PortDevicePath(const std::string& name);
// Why the device at `path` could not be opened for reading and writing, without opening it:
// 0 when a terminal device is there that this process may open, else the errno (ENOENT,
// EACCES, ENAMETOOLONG, EISDIR for a folder, ENOTTY for a file or a device that is no
// terminal, ...).
int DeviceAccessError(const std::string& path);

struct inotify_event;
// Reads every event waiting on the non-blocking inotify descriptor `fd` and hands each to
// `each`; returns the reads it took (one, unless more was queued than one read holds).
int ForEachInotifyEvent(int fd, const std::function<void(const inotify_event& event)>& each);

// What a path leads to at one moment: each symbolic link on the way (a link written anew,
// as by a rename over it, is another file) and the node at its end.
struct DevicePathTrace {
    struct Stamp {
        std::uint64_t dev = 0, ino = 0, changedSec = 0, changedNsec = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::string path;
    std::vector<Stamp> links;
    bool present = false;     // a character device node is at the end
    Stamp node;               // its file (change time left out: opening and closing touch it)
    std::uint64_t rdev = 0;   // and the device it stands for
    bool pty = false;         // a pseudo-terminal's node, which never comes back as the same terminal
};
// Follows `path` now.
DevicePathTrace TraceDevicePath(const std::string& path);

// One inotify instance, kept for many waits: closing one waits for the kernel to retire its
// marks (milliseconds), which a caller should not pay each time a device comes back.
class DevicePathWatcher {
public:
    // Watches nothing yet; throws std::system_error without inotify.
    DevicePathWatcher();
    ~DevicePathWatcher();
    DevicePathWatcher(const DevicePathWatcher&) = delete;
    DevicePathWatcher& operator=(const DevicePathWatcher&) = delete;

    // Watches the folders of `path` as it resolves now, instead of what was watched before;
    // throws std::system_error when not one folder can be watched.
    void Watch(std::string path);
    // Watches nothing, and drops what was queued.
    void Clear();
    const std::string& Path() const { return path_; }
    // Readable while changes in the watched folders wait to be taken.
    int Fd() const { return fd_; }
    // Takes the waiting changes and re-arms along the path as it resolves now; true when one
    // of them concerned the path (a link, the node or a folder on the way).
    bool TakeChanges();
    // Whether the path now resolves to a character device node.
    bool DevicePresent() const;
    // Whether the node has been given its owner or group: devtmpfs makes a new node root's
    // alone (root:root), and udev sets group and mode a moment later.
    bool DeviceSettled() const;
    // Links written, as the changes taken since ForgetLinkWrites tell: whether a symbolic
    // link (or a folder, and with it all below) was made or renamed into place on the path,
    // and whether one was after the node at
    // the path's end went (or after DeviceGone). A link written anew may keep the old one's
    // inode and change time (an inode number reused within one clock tick), and a link
    // written again while its device was still there names that device, not the next one
    // that gets its number: only the order of these events tells them apart.
    bool LinkWritten() const { return linkWritten_; }
    bool LinkWrittenSinceGone() const { return linkWrittenSinceGone_; }
    // The device at the path's end has been opened: nothing written since.
    void ForgetLinkWrites() { linkWritten_ = deviceGone_ = linkWrittenSinceGone_ = false; }
    // The device opened is known to be gone (after the changes taken so far).
    void DeviceGone() { deviceGone_ = true; }
    // Whether the node the path ends at now was made after the last link on the path was
    // written, in the changes taken since Watch (or whether an overflow hid that): a link
    // then names a node that came back after it was written, as a pseudo-terminal's number
    // given to another session.
    bool EndMadeSinceLinkWritten() const;
    // Folders watched now, for tests.
    std::set<std::string> WatchedFolders() const;
    // What the watcher has spent since it was made, for tests: reads of its descriptor, and
    // looks at the file system (a re-arm along the path, a stat of an entry or of the path),
    // and of those the re-arms, which set the watches anew.
    struct Spent {
        int reads = 0;
        int looks = 0;
        int arms = 0;
    };
    Spent Spending() const { return spent_; }

private:
    struct Folder {
        std::string folder;
        std::set<std::string> names;  // entries of the folder that lie on the path
    };
    bool Take(bool rearm);  // TakeChanges, re-arming even when nothing concerned the path
    bool Arm();    // watches the path as it resolves now; true when it gave up a watch
    bool Drain();  // reads what is queued; true when a change concerned the path

    std::string path_;
    int fd_ = -1;
    int armError_ = 0;  // errno of the last watch that could not be set
    bool linkWritten_ = false;
    bool deviceGone_ = false;
    bool linkWrittenSinceGone_ = false;
    // The entry the path ends at (the node, or the first part missing): its watch and name.
    int endWatch_ = -1;
    std::string endName_;
    // Entries made in the watched folders since a link on the path was last written.
    std::set<std::string> madeSinceLinkWrite_;
    bool overflowSinceLinkWrite_ = false;
    // A link or folder on the path changed since the last arm: the watches may not follow it.
    bool pathMoved_ = false;
    std::map<int, Folder> watches_;  // by watch descriptor
    mutable Spent spent_;
};
