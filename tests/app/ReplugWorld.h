#pragma once
// A link re-pointed to fresh pseudo-terminals as a fast replug does it: the link removed, the
// device (the pty master) closed, a new one made and its link renamed into place, in an
// order and with gaps (0 to a bound) drawn from a seeded generator, on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PtyPair.h"

class ReplugWorld {
public:
    enum class Order {
        AsUnplugged,  // link removed, device closed, new device made, link renamed into place
        Shuffled,     // the same steps in any order (the new device made before its link)
        Flapping,     // shuffled, with the link removed and put back again, any number of times
    };
    // The first device, its link at `link` in place. The devices come from a devpts instance
    // of the world's own, mounted beside the link in a mount namespace of the process's own,
    // so that no other session gets a number the world frees; where that cannot be made,
    // from the system's (PrivateDevices says which).
    ReplugWorld(std::string link, std::uint64_t seed);
    ~ReplugWorld();  // joins the thread, unmounts the instance
    ReplugWorld(const ReplugWorld&) = delete;
    ReplugWorld& operator=(const ReplugWorld&) = delete;

    // Runs `cycles` replugs on the world's thread; `endGone` leaves the link removed and the
    // device closed after them. `finished` runs on that thread once the world is still.
    void Start(int cycles, Order order, std::chrono::microseconds maxGap, bool endGone, std::function<void()> finished);
    // Waits for the cycles started to end.
    void Join();

    // The device the link names now, null when there is none; only between runs.
    PtyPair* Device() { return device_.get(); }
    const std::string& Link() const { return link_; }
    bool PrivateDevices() const { return !ptmx_.empty(); }
    // Whether this process holds the lock on the device the link names through another open
    // file than a look of its own: the port has it open. Only between runs.
    bool DeviceHeldElsewhere() const;

private:
    void Cycle(Order order, std::chrono::microseconds maxGap, bool last, bool endGone);
    void Gap(std::chrono::microseconds maxGap);
    void PutLink(const std::string& target);
    std::unique_ptr<PtyPair> NewDevice() const;

    std::string link_;
    std::string pts_;   // where the own instance is mounted; empty without
    std::string ptmx_;
    std::mt19937_64 random_;
    std::unique_ptr<PtyPair> device_;
    std::thread thread_;
};

class UdpReceiver;

// What a run of replugs found.
struct ReplugTally {
    int cycles = 0;
    int looks = 0;      // times the world was still and the view looked at
    int unmatched = 0;  // looks where the view did not come to show the world in time
    int chunks = 0;     // tagged chunks written after the view said it forwards
    int lost = 0;       // of them, not received
    std::string firstUnmatched;  // what the view showed at the first such look
};

struct ReplugCase {
    const char* name;
    ReplugWorld::Order order;
    int maxBurst;   // replugs between two looks: 1 to this many
    int goneEvery;  // every n-th look finds the link removed and the device closed; 0: never
};

// What a view shows, to a replug run.
struct ReplugView {
    // Whether it shows the world: forwarding from the device the link names (`present`), or waiting.
    std::function<bool(bool present)> shows;
    // Whether it says it forwards, whatever it holds.
    std::function<bool()> saysForwarding;
    std::function<std::string()> describe;
};

// Runs replugs of `c` until `cycles` or `budget` is reached. After each burst, once the world
// is still, the loop runs until the view shows the world. Then, while a device is there and the
// view says it forwards, a chunk tagged with the cycle is written to it and must arrive at
// `receiver`.
ReplugTally RunReplugs(ReplugWorld& world, const ReplugCase& c, int cycles, std::chrono::seconds budget,
                       std::chrono::microseconds maxGap, UdpReceiver& receiver, const ReplugView& view);

// The cases every replug run goes through: the order of a replug, and how many come between two looks.
const std::vector<ReplugCase>& ReplugCases();
// The seed of a run: BRIXEL_REPLUG_SEED to run one again, else a new one, to be reported.
std::uint64_t ReplugSeed();
// Cycles per case: BRIXEL_REPLUG_CYCLES for a longer run, else `usual`.
int ReplugCycles(int usual);
