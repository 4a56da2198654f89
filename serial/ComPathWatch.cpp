#include "serial/ComPathWatch.h"

#include "serial/device/DevicePathWatcher.h"

namespace {
const std::string kNoPath;
}

std::string ComPortDevicePath(const std::string& name) { return PortDevicePath(name); }

int ComPortAccessError(const std::string& name) { return DeviceAccessError(PortDevicePath(name)); }

TComPathWatch::TComPathWatch() = default;

TComPathWatch::~TComPathWatch() = default;

void TComPathWatch::Opened(const std::string& name)
{
    opened_ = std::make_unique<DevicePathTrace>(TraceDevicePath(PortDevicePath(name)));
}

void TComPathWatch::Watch(const std::string& name)
{
    if (!watcher_)
        watcher_ = std::make_unique<DevicePathWatcher>();
    watcher_->Watch(PortDevicePath(name));
}

void TComPathWatch::Clear()
{
    if (watcher_)
        watcher_->Clear();
}

const std::string& TComPathWatch::Path() const { return watcher_ ? watcher_->Path() : kNoPath; }

int TComPathWatch::Fd() const { return watcher_ ? watcher_->Fd() : -1; }

bool TComPathWatch::TakeChanges() { return watcher_ && watcher_->TakeChanges(); }

bool TComPathWatch::DevicePresent() const { return watcher_ && watcher_->DevicePresent(); }

bool TComPathWatch::DeviceSettled() const { return watcher_ && watcher_->DeviceSettled(); }

TComPathWatch::Return TComPathWatch::DeviceReturn() const
{
    if (!watcher_ || Path().empty())
        return Return::None;
    const DevicePathTrace now = TraceDevicePath(Path());
    if (!now.present)
        return Return::None;
    const bool samePath = opened_ && opened_->path == now.path;
    // A link counts as written anew when the path's chain of links is not the one it had.
    const bool linksRewritten = samePath ? now.links != opened_->links : !now.links.empty();
    // A terminal made after the link was written has a number that came back.
    if (now.pty && (!linksRewritten || watcher_->EndMadeSinceLinkWritten()))
        return Return::None;
    if (samePath && !linksRewritten && now.node == opened_->node && now.rdev == opened_->rdev)
        return Return::Same;
    return Return::Another;
}
