#include "serial/ComPathWatch.h"

#include "serial/device/DevicePathWatcher.h"

#include <system_error>

namespace {
const std::string kNoPath;
}

std::string ComPortDevicePath(const std::string& name) { return PortDevicePath(name); }

int ComPortAccessError(const std::string& name) { return DeviceAccessError(PortDevicePath(name)); }

TComPathWatch::TComPathWatch() = default;

TComPathWatch::~TComPathWatch() = default;

void TComPathWatch::Opening(const std::string& name)
{
    const std::string path = PortDevicePath(name);
    try {
        if (!watcher_)
            watcher_ = std::make_unique<DevicePathWatcher>();
        // Armed before the trace: a change between the two is queued, not missed.
        if (watcher_->Path() != path)
            watcher_->Watch(path);
    } catch (const std::system_error&) {
        // No watch: a link written anew is told by its trace alone.
    }
    // Traced before the open: a link re-pointed during it makes the device opened another.
    opening_ = std::make_unique<DevicePathTrace>(TraceDevicePath(path));
}

void TComPathWatch::Opened(const std::string& name)
{
    if (!opening_ || opening_->path != PortDevicePath(name))
        Opening(name);
    opened_ = std::move(opening_);
    if (watcher_) {
        // What came before the open is the trace's; what comes from now on is news.
        watcher_->TakeChanges();
        watcher_->ForgetLinkWrites();
    }
}

void TComPathWatch::Watch(const std::string& name)
{
    if (!watcher_)
        watcher_ = std::make_unique<DevicePathWatcher>();
    watcher_->Watch(PortDevicePath(name));
    // Called once the device is lost: a link written from now on names the next one.
    watcher_->DeviceGone();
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
    const bool linksRewritten =
        samePath ? now.links != opened_->links || (!now.links.empty() && watcher_->LinkWritten()) : !now.links.empty();
    // A pseudo-terminal at the number of the one lost is another session's unless a link was
    // written after the loss; a link written anew to another number names a new one. One
    // made after the link was written has a number that came back.
    const bool otherNode = !samePath || now.rdev != opened_->rdev;
    const bool linkedAnew =
        (linksRewritten && otherNode) || (samePath && !now.links.empty() && watcher_->LinkWrittenSinceGone());
    if (now.pty && (!linkedAnew || watcher_->EndMadeSinceLinkWritten()))
        return Return::None;
    if (samePath && !linksRewritten && now.node == opened_->node && now.rdev == opened_->rdev)
        return Return::Same;
    return Return::Another;
}
