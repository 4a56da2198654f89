#include "serial/device/DevicePathWatcher.h"
#include "serial/device/TtyDrivers.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// What can bring a device back or take it away: entries made, removed, renamed or given
// other permissions, and the folder itself going. Opens and closes of other nodes in /dev
// are not asked for, so a busy /dev costs nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Symlink hops followed, as the kernel's own limit.
constexpr int kMaxHops = 40;

void SplitLast(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.assign(1, '.');  // not = ".": GCC 12 warns falsely (-Wrestrict) of that at -O3
        name = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool RealFolder(const std::string& folder, std::string& real)
{
    char buffer[PATH_MAX];
    if (!realpath(folder.c_str(), buffer))
        return false;
    real = buffer;
    return true;
}

}  // namespace

std::string PortDevicePath(const std::string& name)
{
    return !name.empty() && name.front() == '/' ? name : "/dev/" + name;
}

DevicePathTrace TraceDevicePath(const std::string& path)
{
    // The file system of /dev/pts, wherever it is mounted.
    constexpr long kDevptsMagic = 0x1cd1;
    DevicePathTrace trace;
    trace.path = path;
    std::string at = path;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        struct stat st{};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        trace.links.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_ctim.tv_sec),
                               std::uint64_t(st.st_ctim.tv_nsec)});
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = '\0';
        std::string folder, name;
        SplitLast(at, folder, name);
        at = target[0] == '/' ? std::string(target) : Join(folder, target);
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return trace;
    trace.present = true;
    trace.node = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), 0, 0};
    trace.rdev = std::uint64_t(st.st_rdev);
    char real[PATH_MAX];
    struct statfs fs{};
    trace.pty = (realpath(path.c_str(), real) && std::strncmp(real, "/dev/pts/", 9) == 0) ||
                (statfs(path.c_str(), &fs) == 0 && fs.f_type == kDevptsMagic);
    return trace;
}

DevicePathWatcher::DevicePathWatcher()
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

DevicePathWatcher::~DevicePathWatcher() { close(fd_); }

void DevicePathWatcher::Watch(std::string path)
{
    path_ = std::move(path);
    armError_ = 0;
    madeSinceLinkWrite_.clear();
    overflowSinceLinkWrite_ = false;
    Take(true);  // what the old path queued, then the new path armed
    if (watches_.empty()) {
        const int error = armError_ ? armError_ : ENOENT;
        Clear();
        throw std::system_error(error, std::generic_category(), "inotify_add_watch");
    }
}

void DevicePathWatcher::Clear()
{
    for (const auto& [wd, w] : watches_)
        inotify_rm_watch(fd_, wd);
    watches_.clear();
    path_.clear();
    Drain();
    madeSinceLinkWrite_.clear();
    overflowSinceLinkWrite_ = false;
}

bool DevicePathWatcher::Arm()
{
    if (path_.empty())
        return false;
    ++spent_.looks;
    ++spent_.arms;
    pathMoved_ = false;
    std::map<int, Folder> next;
    endWatch_ = -1;
    // Watches `folder` for `name`; while the folder is missing (udev removes /dev/serial/by-id
    // with its last device), or goes between finding and watching it, the nearest one above
    // that exists for the next part to appear. Returns `folder` resolved, or empty when the
    // watch is on one above it.
    auto watch = [&](std::string folder, std::string name) {
        for (bool own = true;; own = false) {
            std::string real;
            if (RealFolder(folder, real)) {
                const int wd = inotify_add_watch(fd_, real.c_str(), kMask);
                if (wd >= 0) {
                    Folder& w = next[wd];
                    w.folder = real;
                    w.names.insert(name);
                    endWatch_ = wd;  // the last one watched is where the path ends
                    endName_ = name;
                    return own ? real : std::string();
                }
                armError_ = errno;  // an unreadable folder, no folder, or no watches left
                if (armError_ != ENOENT)
                    return own ? real : std::string();  // its links are still followed
            }
            if (folder == "/" || folder == ".")
                return std::string();
            const std::string child = folder;
            SplitLast(child, folder, name);
        }
    };

    std::string at = path_;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        std::string folder, name;
        SplitLast(at, folder, name);
        const std::string real = watch(folder, name);
        if (real.empty())
            break;
        const std::string entry = Join(real, name);
        struct stat st{};
        if (lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char target[PATH_MAX];
        const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : Join(real, target);
    }

    bool removed = false;
    for (const auto& [wd, w] : watches_)
        if (!next.count(wd))
            removed |= inotify_rm_watch(fd_, wd) == 0;
    watches_ = std::move(next);
    return removed;
}

bool DevicePathWatcher::TakeChanges() { return Take(false); }

bool DevicePathWatcher::Take(bool rearm)
{
    bool concerned = Drain();
    // Nothing on the path changed (another terminal made in /dev/pts), or only the node at
    // its end: the watches stand. One that could not be set is tried again at each change.
    if (!rearm && !(concerned && (pathMoved_ || armError_)))
        return concerned;
    // A watch given up queues its own IN_IGNORED: take those too, so Fd is quiet again.
    for (int round = 0; round < 4 && Arm(); ++round)
        concerned |= Drain();
    return concerned;
}

int ForEachInotifyEvent(int fd, const std::function<void(const inotify_event& event)>& each)
{
    alignas(inotify_event) char buffer[8192];
    // A read gives all that is queued unless the buffer could not hold the next event: only
    // then is there more to read. What comes after it leaves the descriptor readable.
    constexpr ssize_t kFull = ssize_t(sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1));
    int reads = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        ++reads;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            each(*e);
        }
        if (got <= kFull)
            break;
    }
    return reads;
}

bool DevicePathWatcher::Drain()
{
    bool concerned = false;
    // Whether an entry is a link now: the same for every event of one read, so asked once.
    std::map<std::string, bool> links;
    auto linkNow = [&](const std::string& entry) {
        const auto [at, added] = links.try_emplace(entry, false);
        if (added) {
            ++spent_.looks;
            struct stat st{};
            at->second = lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        }
        return at->second;
    };
    spent_.reads += ForEachInotifyEvent(fd_, [&](const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            concerned = pathMoved_ = true;  // changes were lost: any of them may have been ours
            overflowSinceLinkWrite_ = true;
            return;
        }
        const auto w = watches_.find(e.wd);
        if (w == watches_.end())
            return;  // a watch given up on an earlier re-arm
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            concerned = pathMoved_ = true;
            // A folder on the path gone: what is found there later was written after this.
            if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                linkWritten_ = true;
                linkWrittenSinceGone_ |= deviceGone_;
            }
        } else if (e.len > 0 && w->second.names.count(e.name)) {
            concerned = true;
            const bool made = e.mask & (IN_CREATE | IN_MOVED_TO);
            const bool linkOrFolder = (e.mask & IN_ISDIR) || (made && linkNow(Join(w->second.folder, e.name)));
            // A folder on the path made anew holds only links written since, seen or not: its
            // watch comes after what was written in it first.
            if (made && linkOrFolder) {
                linkWritten_ = true;
                linkWrittenSinceGone_ |= deviceGone_;
            }
            const bool end = e.wd == endWatch_ && endName_ == e.name;
            if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) && end)
                deviceGone_ = true;
            // The node at the end made, gone or given its group (a terminal at the number
            // waited for, as other sessions get it): the watches still follow the path.
            if (!end || linkOrFolder)
                pathMoved_ = true;
        }
        if (e.len == 0)
            return;
        // In the order they were made: a node made after the path's link was written is
        // told apart from one the link was written to, even within one clock tick.
        const std::string entry = Join(w->second.folder, e.name);
        if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
            madeSinceLinkWrite_.erase(entry);
        } else if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (w->second.names.count(e.name) && linkNow(entry)) {
                madeSinceLinkWrite_.clear();
                overflowSinceLinkWrite_ = false;
            } else {
                madeSinceLinkWrite_.insert(entry);
            }
        }
    });
    return concerned;
}

bool DevicePathWatcher::DevicePresent() const
{
    ++spent_.looks;
    struct stat st{};
    return stat(path_.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool DevicePathWatcher::DeviceSettled() const
{
    ++spent_.looks;
    struct stat st{};
    return stat(path_.c_str(), &st) == 0 && (st.st_uid != 0 || st.st_gid != 0);
}

bool DevicePathWatcher::EndMadeSinceLinkWritten() const
{
    if (overflowSinceLinkWrite_)
        return true;
    char real[PATH_MAX];
    return !path_.empty() && realpath(path_.c_str(), real) && madeSinceLinkWrite_.count(real) > 0;
}

std::set<std::string> DevicePathWatcher::WatchedFolders() const
{
    std::set<std::string> folders;
    for (const auto& [wd, w] : watches_)
        folders.insert(w.folder);
    return folders;
}

int DeviceAccessError(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISCHR(st.st_mode) || !serial::detail::IsTerminalDevice(st.st_rdev))
        return ENOTTY;
    return ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
}
