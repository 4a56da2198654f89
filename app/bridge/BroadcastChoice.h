#pragma once
// BroadcastChoice: the "Als Broadcast" choice applied to the UDP component before a send from
// the loop, and before the thread starts (the thread leaves the component's settings alone).
// Unicast goes to the switch-on target again whenever broadcast is switched off.
#include <functional>
#include <optional>
#include <string>

class TUdpSockUtil;

class BroadcastChoice {
public:
    // `choice` gives the choice while the bridge is on, nothing while it is off.
    BroadcastChoice(TUdpSockUtil& udp, std::function<std::optional<bool>()> choice)
        : udp_(udp), choice_(std::move(choice))
    {
    }

    // The bridge was switched on with this target text.
    void Started(const std::string& remoteHost) { remoteHost_ = remoteHost; }
    void Apply();
    // Whether the choice is one the component does not have yet.
    bool Changed() const;

private:
    TUdpSockUtil& udp_;
    std::function<std::optional<bool>()> choice_;
    std::string remoteHost_;
};
