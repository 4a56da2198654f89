#include "udp/NetworkChanges.h"

#include <QSocketNotifier>

#include "udp/SocketLayer.h"

TNetworkChanges::TNetworkChanges(std::function<void()> changed)
    : fd_(udp::SocketLayer::OpenRouteEvents()), changed_(std::move(changed))
{
    if (fd_ < 0)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (udp::SocketLayer::TakeRouteEvents(fd_) && changed_)
            changed_();
    });
}

TNetworkChanges::~TNetworkChanges()
{
    // The notifier goes before the descriptor it watches.
    delete notifier_;
    udp::SocketLayer::CloseRouteEvents(fd_);
}
