#pragma once
// SendOutcome: where each send's outcome goes, from whoever sends: counted, and a failure's
// run reported (its first failure shown, its end told).
#include <cstdint>

#include "app/bridge/ForwardCounts.h"
#include "app/bridge/SendFailures.h"

class SendOutcome {
public:
    SendOutcome(ForwardCounts& counts, SendFailures& failures) : counts_(counts), failures_(failures) {}

    // `datagrams` carrying `bytes` went out.
    void Sent(int datagrams, int bytes)
    {
        counts_.Sent(datagrams, bytes);
        if (!failures_.Failing())
            return;
        counts_.SendingAgain();
        failures_.SendingAgain();
    }
    // A datagram of `bytes` could not be sent: dropped.
    void Failed(const EUSUError& error, std::uint64_t bytes)
    {
        counts_.Dropped(bytes, !failures_.Failing());
        failures_.Failed(error);
    }
    // Sentences with a wrong or missing checksum were among what went out.
    void BadChecksums(std::uint64_t sentences) { counts_.BadChecksums(sentences); }
    // `bytes` read from the port went out or were dropped.
    void CountHandled(std::uint64_t bytes) { counts_.CountHandled(bytes); }

private:
    ForwardCounts& counts_;
    SendFailures& failures_;
};
