#include "tests/app/ReplugWorld.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/support/UdpReceiver.h"
#include "tests/support/Wait.h"

namespace {
// The process's own mount namespace, entered once; false where it cannot be.
bool InPrivateMountNamespace()
{
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}
}  // namespace

ReplugWorld::ReplugWorld(std::string link, std::uint64_t seed) : link_(std::move(link)), random_(seed)
{
    const std::string pts = link_.substr(0, link_.rfind('/') + 1) + "pts";
    if (InPrivateMountNamespace() && ::mkdir(pts.c_str(), 0700) == 0) {
        if (::mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0600,mode=0600") == 0) {
            pts_ = pts;
            ptmx_ = pts + "/ptmx";
        } else {
            ::rmdir(pts.c_str());
        }
    }
    device_ = NewDevice();
    PutLink(device_->SlavePath());
}

ReplugWorld::~ReplugWorld()
{
    Join();
    device_.reset();
    if (!pts_.empty()) {
        ::umount2(pts_.c_str(), MNT_DETACH);
        ::rmdir(pts_.c_str());
    }
}

std::unique_ptr<PtyPair> ReplugWorld::NewDevice() const
{
    return ptmx_.empty() ? std::make_unique<PtyPair>() : std::make_unique<PtyPair>(ptmx_);
}

void ReplugWorld::Start(int cycles, Order order, std::chrono::microseconds maxGap, bool endGone,
                        std::function<void()> finished)
{
    Join();
    thread_ = std::thread([this, cycles, order, maxGap, endGone, finished = std::move(finished)] {
        for (int i = 0; i < cycles; ++i)
            Cycle(order, maxGap, i + 1 == cycles, endGone);
        finished();
    });
}

void ReplugWorld::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void ReplugWorld::Gap(std::chrono::microseconds maxGap)
{
    // The world's own timing, not a wait for the product.
    const auto ns = std::uniform_int_distribution<long>(0, long(maxGap.count()) * 1000)(random_);
    if (ns == 0)
        return;
    timespec gap{0, ns};
    while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
    }
}

void ReplugWorld::PutLink(const std::string& target)
{
    const std::string fresh = link_ + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0 || std::rename(fresh.c_str(), link_.c_str()) != 0)
        throw std::runtime_error("cannot put the link in place");
}

void ReplugWorld::Cycle(Order order, std::chrono::microseconds maxGap, bool last, bool endGone)
{
    enum Step { RemoveLink, CloseDevice, MakeDevice, PutNewLink };
    std::vector<Step> steps = {RemoveLink, CloseDevice, MakeDevice, PutNewLink};
    if (last && endGone)
        steps = {RemoveLink, CloseDevice};
    if (order != Order::AsUnplugged) {
        std::shuffle(steps.begin(), steps.end(), random_);
        // The new link goes in last of its kind: it names a device that exists, and is the
        // link the old one's removal leaves.
        const auto put = std::find(steps.begin(), steps.end(), PutNewLink);
        if (put != steps.end()) {
            steps.erase(put);
            const auto after = std::max(std::find(steps.begin(), steps.end(), MakeDevice),
                                        std::find(steps.begin(), steps.end(), RemoveLink));
            steps.insert(after + 1, PutNewLink);
        }
    }
    std::unique_ptr<PtyPair> next;
    for (const Step step : steps) {
        switch (step) {
        case RemoveLink: ::unlink(link_.c_str()); break;
        case CloseDevice: device_.reset(); break;
        case MakeDevice: next = NewDevice(); break;
        case PutNewLink:
            PutLink(next->SlavePath());
            if (order == Order::Flapping) {
                // Gone and back again, as a flaky contact does.
                for (int flaps = std::uniform_int_distribution<int>(0, 3)(random_); flaps > 0; --flaps) {
                    Gap(maxGap);
                    ::unlink(link_.c_str());
                    Gap(maxGap);
                    PutLink(next->SlavePath());
                }
            }
            break;
        }
        Gap(maxGap);
    }
    if (next)
        device_ = std::move(next);
}

bool ReplugWorld::DeviceHeldElsewhere() const
{
    if (!device_)
        return false;
    const int fd = ::open(device_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // with the lock, when it was free
    return held;
}

namespace {
// Reads datagrams until one holds `tag`, running the loop while none is there.
bool AwaitTag(UdpReceiver& receiver, int& ready, const std::string& tag,
              std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
        std::string datagram;
        sockaddr_in from{};
        while (receiver.Receive(datagram, &from, std::chrono::milliseconds(0))) {
            got += datagram;
            if (got.find(tag) != std::string::npos)
                return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int before = ready;
        RunLoopUntil([&] { return ready > before; }, left);
    }
}
}  // namespace

ReplugTally RunReplugs(ReplugWorld& world, const ReplugCase& c, int cycles, std::chrono::seconds budget,
                       std::chrono::microseconds maxGap, UdpReceiver& receiver, const ReplugView& view)
{
    ReplugTally tally;
    QSocketNotifier readable(receiver.Fd(), QSocketNotifier::Read);
    int ready = 0;
    QObject::connect(&readable, &QSocketNotifier::activated, [&] { ++ready; });
    std::mt19937 pick(std::uint32_t(cycles * 7919 + c.maxBurst));
    const auto end = std::chrono::steady_clock::now() + budget;
    while (tally.cycles < cycles && std::chrono::steady_clock::now() < end) {
        const int burst = std::min(std::uniform_int_distribution<int>(1, c.maxBurst)(pick), cycles - tally.cycles);
        const bool gone = c.goneEvery > 0 && (tally.looks + 1) % c.goneEvery == 0;
        std::atomic<bool> still{false};
        world.Start(burst, c.order, maxGap, gone, [&still] {
            still = true;
            // Wakes the loop, which may have nothing else to do.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        });
        const bool matched =
            RunLoopUntil([&] { return still && view.shows(world.Device() != nullptr); }, std::chrono::seconds(5));
        world.Join();
        tally.cycles += burst;
        ++tally.looks;
        if (!matched && tally.unmatched++ == 0)
            tally.firstUnmatched = "cycle " + std::to_string(tally.cycles) +
                                   (world.Device() ? " (device there): " : " (no device): ") + view.describe();
        if (!world.Device() || !view.saysForwarding())
            continue;
        const std::string tag = "<" + std::string(c.name) + " " + std::to_string(tally.cycles) + ">";
        world.Device()->Write(tag);
        ++tally.chunks;
        if (!AwaitTag(receiver, ready, tag, std::chrono::seconds(2)))
            ++tally.lost;
    }
    return tally;
}

const std::vector<ReplugCase>& ReplugCases()
{
    static const std::vector<ReplugCase> cases = {
        {"as unplugged", ReplugWorld::Order::AsUnplugged, 1, 0},
        {"in any order", ReplugWorld::Order::Shuffled, 1, 9},
        {"flapping, bursts between looks", ReplugWorld::Order::Flapping, 4, 5},
    };
    return cases;
}

std::uint64_t ReplugSeed()
{
    if (const char* given = std::getenv("BRIXEL_REPLUG_SEED"))
        return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

int ReplugCycles(int usual)
{
    const char* given = std::getenv("BRIXEL_REPLUG_CYCLES");
    return given ? std::max(1, std::atoi(given)) : usual;
}
