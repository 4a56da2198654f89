#pragma once
// The watch on a port's device path that brings a lost port back: wakes (without polling)
// when a device may have come back, and tells whether the device there now may be opened
// without the user.
#include <memory>
#include <string>

class DevicePathWatcher;
struct DevicePathTrace;

// The device path of a port name: a name that starts with "/" is a path, any other lives under /dev/.
std::string ComPortDevicePath(const std::string& name);
// Why port `name` could not be opened, told without opening it: 0 when its device is there
// and may be opened, else the platform's code as a failed open would give it.
int ComPortAccessError(const std::string& name);

class TComPathWatch {
public:
    TComPathWatch();
    ~TComPathWatch();
    TComPathWatch(const TComPathWatch&) = delete;
    TComPathWatch& operator=(const TComPathWatch&) = delete;

    // The port `name` is about to be opened: what its path leads to now is the device that a
    // return is told from once it has opened. Its path is watched from now on (quietly, Fd is
    // not to be waited on while the port is open), so that a link written anew before the
    // loss is seen; a wait on that path goes on as it was.
    void Opening(const std::string& name);
    // The port `name` has been opened (after Opening, or with what its path leads to now).
    void Opened(const std::string& name);

    // Watches the path of port `name` as it resolves now, instead of what was watched before,
    // for a wait: the device opened last is gone, and a link written from now on names the
    // next one. Throws std::system_error without inotify or when not one folder can be watched.
    void Watch(const std::string& name);
    // Watches nothing, and drops what was queued: the next Opened watches again.
    void Clear();
    // The device path watched, empty while none is.
    const std::string& Path() const;
    // Readable while changes wait to be taken; -1 before the first Watch.
    int Fd() const;
    // Takes the waiting changes; true when one concerned the path.
    bool TakeChanges();

    // Whether a character device is at the path now.
    bool DevicePresent() const;
    // Whether its node has been given its owner or group by udev yet.
    bool DeviceSettled() const;
    // What the device at the path now is to the port, for opening it without the user.
    enum class Return {
        None,     // nothing there, or a pseudo-terminal that no link on the path was written
                  // anew to point at since the open, or only while the lost one was still
                  // there, or that was made after that link was written: a number that comes
                  // back is another session's terminal
        Same,     // the very device that was open, reached the same way
        Another,  // another device, or one that a link written anew points at
    };
    Return DeviceReturn() const;

private:
    std::unique_ptr<DevicePathWatcher> watcher_;  // made at the first Watch
    std::unique_ptr<DevicePathTrace> opening_;    // just before the open under way
    std::unique_ptr<DevicePathTrace> opened_;     // at the last open
};
