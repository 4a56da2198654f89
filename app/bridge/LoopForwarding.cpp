#include "app/bridge/LoopForwarding.h"

#include <algorithm>

#include "app/bridge/BroadcastChoice.h"
#include "app/bridge/DatagramBatch.h"
#include "serial/CPort.h"
#include "serial/EComPort.h"

namespace {
constexpr int kDatagramLimit = DatagramBatch::DatagramLimit;
constexpr int kCapacity = DatagramBatch::Capacity;
}  // namespace

void LoopForwarding::Forward(int count)
{
    // While datagrams wait for room the device keeps what arrives; a new event is a chance to
    // find room, not a reason to read.
    if (batch_.Pending() && !SendBatch())
        return;
    ReadAndSend(count);
}

void LoopForwarding::RoomCame()
{
    if (!SendBatch() || !port_.Connected())
        return;
    try {
        // The events for what waits now came while reading was paused.
        const int waiting = port_.InputQueueCount();
        if (waiting > 0)
            ReadAndSend(waiting);
    } catch (const EComPort&) {
        // As from the chunk handler, a failing read shows no box: a device that has gone is
        // the port's to report, and the window closes and waits for it.
    }
}

bool LoopForwarding::ReadAndSend(int count)
{
    int forwarded = 0;
    bool drained = false;
    while (forwarded < count && !drained) {
        // One round: at most a batch's worth, then the loop gets its turn.
        batch_.Clear();
        int round = 0;
        for (;;) {
            // A small chunk is read as counted: one read call, no look for more. Otherwise all
            // the round has room for, so that one read takes whatever the port holds.
            const bool asCounted = forwarded == 0 && count < kDatagramLimit;
            const int want = asCounted ? count : kCapacity - std::max(round, batch_.Size());
            int got = 0;
            try {
                got = port_.ReadBytes(batch_.Free(), want);
            } catch (...) {
                // The bytes read before a failing read still go out.
                batch_.CutAll();
                SendBatch();
                throw;
            }
            if (got > 0) {
                batch_.Filled(got);
                round += got;
                forwarded += got;
            }
            // Less than a datagram's worth was all that was waiting: what comes later brings an
            // event of its own. More, and more is likely on its way while a burst lasts.
            drained = got <= 0 || (asCounted ? got < want : got < kDatagramLimit);
            if (drained || asCounted || round >= kCapacity) {
                batch_.CutAll();
                if (!SendBatch())
                    return false;
                break;
            }
            // While the round goes on, the full datagrams leave now: the port's driver fills
            // its buffer again meanwhile, instead of waiting for the whole round to be sent.
            if (batch_.FullDatagrams() >= batch_.SendEvery()) {
                batch_.CutFull();
                if (!SendBatch()) {
                    // Waiting for room: the started datagram waits with them, so no byte is left behind.
                    batch_.CutAll();
                    return false;
                }
            }
        }
    }
    return true;
}

bool LoopForwarding::SendBatch()
{
    if (batch_.Pending())
        choice_.Apply();
    return batch_.Send();
}
