#include "app/bridge/BroadcastChoice.h"

#include "udp/UdpSockUtil.h"

void BroadcastChoice::Apply()
{
    const std::optional<bool> wanted = choice_();
    if (!wanted)
        return;
    // Broadcast left the target at 255.255.255.255: unicast goes to the switch-on target again.
    if (!*wanted && udp_.Broadcast() && !remoteHost_.empty())
        udp_.SetRemoteHost(remoteHost_);
    udp_.SetBroadcast(*wanted);
}

bool BroadcastChoice::Changed() const
{
    const std::optional<bool> wanted = choice_();
    return wanted && *wanted != udp_.Broadcast();
}
