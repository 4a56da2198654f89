#include "app/bridge/ForwardCounts.h"

void ForwardCounts::Dropped(std::uint64_t bytes, bool firstOfRun)
{
    if (!traffic_)
        return;
    if (firstOfRun)
        traffic_->Failing();
    // What is dropped is reported as what is sent, so that the views show it while it goes on.
    if (traffic_->Dropped(1, bytes) && onTraffic_)
        onTraffic_();
}
