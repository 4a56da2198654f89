// Runs the real bridge and socat on the same work, alternately, and compares them.
//   bench_bridge [--rounds N] [--only brixel|socat] [--socat b2047|plain|both] [--also OTHER-BRIDGE-HOST]
//                [--contender 'NAME=COMMAND'] [--mtu N] [--side-by-side-only] [--floor]
//                [--small-side-by-side] [--serial-rates] [--memory]
// socat reads at most 2047 bytes per datagram by default (-b2047, the bridge's own datagram
// limit); "plain" is socat with its default 8192-byte reads, "both" runs the two.
// --also adds another contender, another build of bridge_host, to compare builds (once per
// build: "other", "other2", ...).
// --contender adds any command that bridges a pty to a UDP target: in COMMAND (split at
// blanks), {pty} stands for the pty's path, {host} for the target address, {port} for the
// UDP port (also the source port). It must start sending at once and end on SIGTERM.
// --mtu sets the veth pair's MTU (1500, a real Ethernet path, by default; 9000 for jumbo
// frames, where a 2047-byte datagram fits one frame).
// --floor adds floor_loop's three framework-free loops with the bridge's wire format: the
// least any bridge of that format costs on this machine (each: one read per epoll wake-up;
// batch: the bridge's batching; thread: a blocking read in a thread of its own).
// The contenders: the window (bridge_host), the headless run of brixel and brixeld (both
// through headless_host), socat; every CPU figure is the scheduler's nanoseconds per
// thread (schedstat), not clock ticks.
// Each round runs every contender alone, placed by the scheduler, then all of them at once
// for a side-by-side latency run: the contenders share one CPU, the benchmark's writer and
// receivers another, and the writes take turns, so each contender starts every wake-up
// from the same place as the others and machine noise hits them alike. --side-by-side-only
// skips the runs alone: a quick latency comparison, of two builds with --also.
// After the timed work each contender gets a counted pass: small chunks and a shorter flood
// with its system calls counted (counting slows every call, so nothing of it is timed),
// then an idle span, once the start is far enough behind for the contender to have settled.
// Three parts run instead of the rounds when asked for, each with the floor among the
// contenders (several of them: in this order):
// --memory: RSS, PSS and private dirty memory of each contender while idle after its start,
//   and of a bare Qt Core loop that tells it is ready (qtcore_idle); 3 rounds by default.
// --small-side-by-side: the small chunks to all contenders at once on one CPU, the writes
//   taking turns in an order rotated each round; CPU per chunk and its ratio to floor-each,
//   per round; 10 rounds by default.
// --serial-rates: the loads of real serial lines (16 B x 5000/s, 64 B x 180/s, 608 B x 1/s),
//   each slice of a load to one contender alone, the contenders taking turns slice by slice,
//   all on one CPU: CPU per hour and latency; 1 round by default.
#include <limits.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchNet.h"
#include "NotifyReady.h"
#include "Process.h"
#include "Receiver.h"
#include "Workloads.h"

namespace {

using namespace bench;

constexpr std::uint16_t kUdpPort = 47001;
constexpr std::size_t kFloodBytes = 64u << 20;
constexpr int kLatencyWrites = 3000;
constexpr int kLatencyIntervalUs = 1000;
// A real serial line's regime: small chunks, 2000 a second.
constexpr int kSmallWrites = 10000;
constexpr int kSmallIntervalUs = 500;
constexpr int kIdleSeconds = 3;
// Idle is the steady state of a bridge left alone: measured after the traffic, and no sooner
// than this after the start (a focused text field's caret rests 10 s after the last input).
constexpr int kSettledSeconds = 12;
constexpr int kReadyTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 10000;
// The counted pass.
constexpr int kCountedWrites = 2000;
constexpr std::size_t kCountedFloodBytes = 16u << 20;
constexpr int kDatagramLimit = 2047;

// One run's figures for one contender.
struct Figures {
    double mbps = 0, cpuPerMB = 0, datagrams = 0, sizeMin = 0, sizeP10 = 0, sizeMedian = 0, sizeP90 = 0,
           sizeMax = 0, fullShare = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    double sideP50 = 0, sideP90 = 0, sideP99 = 0, sideMax = 0;
    double idleCpu = 0, idleWakeUps = 0, rssMB = 0;
    double smallCpuPer10k = 0, smallCpuUs = 0;
    double lateMs = -1;  // worst lateness of the window's 5 ms timer during the flood; -1: none
    double syscallsPerMB = -1, syscallsPerChunk = -1;  // -1: not counted
};

struct Contender {
    std::string name;
    std::function<std::vector<std::string>(const std::string& slave, std::uint16_t port)> command;
    bool hasReadyLine;  // the bridge host: a ready line, a timer probe, ends when stdin does
    bool notifiesReady = false;  // tells it is ready through NOTIFY_SOCKET (sd_notify)
    bool forwards = true;        // false: a yardstick that only runs, for --memory
};

std::string Here()
{
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}

std::vector<std::string> BrixelCommand(const std::string& host, const std::string& slave, std::uint16_t udpPort)
{
    return {host, slave, kPeerAddress, std::to_string(udpPort)};
}

// blockSize 0: socat's own default.
std::vector<std::string> SocatCommand(const std::string& slave, std::uint16_t udpPort, int blockSize)
{
    const std::string port = std::to_string(udpPort);
    std::vector<std::string> argv = {FindProgram("socat")};
    if (blockSize > 0)
        argv.push_back("-b" + std::to_string(blockSize));
    for (std::string arg : {std::string("-u"), slave + ",raw,echo=0",
                            std::string("UDP4-SENDTO:") + kPeerAddress + ":" + port + ",sourceport=" + port})
        argv.push_back(arg);
    return argv;
}

bool IsSocat(const std::string& name) { return name.rfind("socat", 0) == 0; }

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

// Of an even count, the mean of the middle two.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The latency rows of one run.
void Spread(const std::vector<double>& micros, double& p50, double& p90, double& p99, double& max)
{
    p50 = Percentile(micros, 0.50);
    p90 = Percentile(micros, 0.90);
    p99 = Percentile(micros, 0.99);
    max = Percentile(micros, 1.0);
}

timespec Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The idle span is a measured interval; nothing is being waited for.
void WaitUntil(timespec until)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void WaitSeconds(int seconds)
{
    timespec until = Now();
    until.tv_sec += seconds;
    WaitUntil(until);
}

// CPU seconds a contender spent between two samples, from the scheduler's nanoseconds.
double Spent(const std::string& name, const CpuSample& before, const CpuSample& after)
{
    const CpuSpan span = CpuBetween(before, after);
    if (span.ended > 0)
        std::fprintf(stderr, "%s: %d thread(s) ended during a measured span; its CPU from the process's clock\n",
                     name.c_str(), span.ended);
    return span.seconds;
}

// A contender started on a pty of its own, sending to a receiver of its own; killed by
// its PID if still running when this ends.
class Session {
public:
    // cpu >= 0: the contender runs on that CPU only.
    Session(const Contender& who, const BenchNet& net, std::uint16_t udpPort, int cpu = -1)
        : who_(who),
          rx_(net.PeerUdpSocket(udpPort)),
          notify_(who.notifiesReady ? std::make_unique<NotifyReady>() : nullptr),
          child_(who.command(pty_.SlavePath(), udpPort), who.hasReadyLine, who.hasReadyLine, cpu)
    {
        NotifyReady::ForgetInEnvironment();
    }
    const std::string& Name() const { return who_.name; }
    BenchPty& Pty() { return pty_; }
    Receiver& Rx() { return rx_; }
    ChildProcess& Child() { return child_; }

    // Its ready line, if it has one, then bytes through it: it reads and sends.
    bool Ready()
    {
        std::string error;
        if (who_.hasReadyLine) {
            std::string line;
            if (!child_.ReadLine(line, kReadyTimeoutMs) || line != "ready") {
                std::fprintf(stderr, "%s: did not get ready (%s)\n", Name().c_str(), line.c_str());
                return false;
            }
        }
        // Bytes written before the port opens are purged by the open: the probe waits for it.
        if (notify_ && !notify_->AwaitReady(kReadyTimeoutMs)) {
            std::fprintf(stderr, "%s: did not tell it is ready\n", Name().c_str());
            return false;
        }
        if (!who_.forwards)
            return true;
        if (!Probe(pty_, rx_, kReadyTimeoutMs, error)) {
            std::fprintf(stderr, "%s: probe failed: %s\n", Name().c_str(), error.c_str());
            return false;
        }
        return true;
    }

    // Asks it to end and checks that it did, cleanly.
    bool Stop()
    {
        if (rx_.Unexpected() != 0) {
            std::fprintf(stderr, "%s: %llu datagrams outside any phase\n", Name().c_str(),
                         static_cast<unsigned long long>(rx_.Unexpected()));
            return false;
        }
        if (who_.hasReadyLine)
            child_.CloseStdin();
        else
            child_.Terminate();
        if (!child_.WaitExit(kStopTimeoutMs)) {
            std::fprintf(stderr, "%s: did not stop; killed\n", Name().c_str());
            return false;
        }
        // The bridge ends by closing its window: anything but a clean exit is a fault.
        if (who_.hasReadyLine && !(WIFEXITED(child_.Status()) && WEXITSTATUS(child_.Status()) == 0)) {
            std::fprintf(stderr, "%s: ended with status %d\n", Name().c_str(), child_.Status());
            return false;
        }
        return true;
    }

private:
    const Contender& who_;
    BenchPty pty_;
    Receiver rx_;
    std::unique_ptr<NotifyReady> notify_;  // before the child, which is told of it
    ChildProcess child_;
};

// System calls per small chunk and per MB of a flood, on a running contender.
bool CountSyscalls(const Contender& who, Session& session, const std::vector<std::uint8_t>& pattern, Figures& f)
{
    {
        SyscallCounter counter(session.Child().Pid());
        if (!counter.Ok())
            return true;  // not permitted here: the rows stay empty
        LatencyResult small = Latency(session.Pty(), session.Rx(), kCountedWrites, kSmallIntervalUs);
        if (!small.ok) {
            std::fprintf(stderr, "%s: counted small-chunk run failed: %s\n", who.name.c_str(), small.error.c_str());
            return false;
        }
        f.syscallsPerChunk = double(counter.Count()) / kCountedWrites;
    }
    SyscallCounter counter(session.Child().Pid());
    FloodResult flood = Flood(session.Pty(), session.Rx(), pattern);
    if (!flood.ok) {
        std::fprintf(stderr, "%s: counted flood failed: %s\n", who.name.c_str(), flood.error.c_str());
        return false;
    }
    f.syscallsPerMB = double(counter.Count()) / (double(pattern.size()) / 1e6);
    return true;
}

// One contender, one round: start it, probe, latency, flood, count, idle, stop it.
bool RunOne(const Contender& who, const BenchNet& net, const std::vector<std::uint8_t>& pattern,
            const std::vector<std::uint8_t>& countedPattern, Figures& f)
{
    Session session(who, net, kUdpPort);
    if (!session.Ready())
        return false;
    BenchPty& pty = session.Pty();
    Receiver& rx = session.Rx();
    ChildProcess& child = session.Child();
    timespec settled = Now();
    settled.tv_sec += kSettledSeconds;
    f.rssMB = double(child.RssKiB()) / 1024.0;

    LatencyResult lat = Latency(pty, rx, kLatencyWrites, kLatencyIntervalUs);
    if (!lat.ok) {
        std::fprintf(stderr, "%s: latency run failed: %s\n", who.name.c_str(), lat.error.c_str());
        return false;
    }
    Spread(lat.micros, f.p50, f.p90, f.p99, f.max);

    const CpuSample small0 = child.Cpu();
    LatencyResult small = Latency(pty, rx, kSmallWrites, kSmallIntervalUs);
    if (!small.ok) {
        std::fprintf(stderr, "%s: small-chunk run failed: %s\n", who.name.c_str(), small.error.c_str());
        return false;
    }
    const double smallCpu = Spent(who.name, small0, child.Cpu());
    f.smallCpuPer10k = smallCpu * 10000.0 / kSmallWrites;
    f.smallCpuUs = smallCpu * 1e6 / kSmallWrites;

    if (who.hasReadyLine && !child.WriteLine("probe")) {
        std::fprintf(stderr, "%s: cannot start the timer probe\n", who.name.c_str());
        return false;
    }
    const CpuSample flood0 = child.Cpu();
    FloodResult flood = Flood(pty, rx, pattern);
    const double floodCpu = Spent(who.name, flood0, child.Cpu());
    if (who.hasReadyLine) {
        std::string line;
        if (!child.WriteLine("report") || !child.ReadLine(line, kReadyTimeoutMs) || line.rfind("late ", 0) != 0) {
            std::fprintf(stderr, "%s: no timer probe report (%s)\n", who.name.c_str(), line.c_str());
            return false;
        }
        f.lateMs = std::atof(line.c_str() + 5);
    }
    if (!flood.ok) {
        std::fprintf(stderr, "%s: throughput run failed: %s (receiver drops: %u)\n", who.name.c_str(),
                     flood.error.c_str(), rx.Drops());
        return false;
    }
    const double mb = double(pattern.size()) / 1e6;
    f.mbps = mb / flood.seconds;
    f.cpuPerMB = floodCpu / mb;
    std::vector<double> sizes(flood.sizes.begin(), flood.sizes.end());
    f.datagrams = double(sizes.size());
    f.sizeMin = Percentile(sizes, 0);
    f.sizeP10 = Percentile(sizes, 0.1);
    f.sizeMedian = Median(sizes);
    f.sizeP90 = Percentile(sizes, 0.9);
    f.sizeMax = Percentile(sizes, 1);
    f.fullShare = sizes.empty() ? 0
                                : 100.0 * double(std::count(sizes.begin(), sizes.end(), f.sizeMax)) /
                                      double(sizes.size());
    if (!IsSocat(who.name) && f.sizeMax > kDatagramLimit) {
        std::fprintf(stderr, "%s: a datagram of %.0f bytes\n", who.name.c_str(), f.sizeMax);
        return false;
    }
    if (!CountSyscalls(who, session, countedPattern, f))
        return false;

    WaitUntil(settled);
    const CpuSample idle0 = child.Cpu();
    const long long wakeUps0 = child.WakeUps();
    WaitSeconds(kIdleSeconds);
    f.idleCpu = Spent(who.name, idle0, child.Cpu());
    f.idleWakeUps = double(child.WakeUps() - wakeUps0);
    return session.Stop();
}

// All contenders at once, one port each, writes taking turns.
bool RunSideBySide(const std::vector<Contender>& who, const BenchNet& net,
                   std::map<std::string, std::vector<Figures>>& runs)
{
    // Where a wake-up lands decides much of its latency, and the scheduler keeps a process
    // where it first ran: left to it, one contender may share the pty's worker's CPU
    // for a whole round and another not.
    const std::vector<int> cpus = AllowedCpus();
    const bool pin = cpus.size() >= 2;
    CpuPin benchSide(pin ? cpus.front() : -1);
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<LatencyTarget> targets;
    for (std::size_t i = 0; i < who.size(); ++i) {
        sessions.push_back(
            std::make_unique<Session>(who[i], net, std::uint16_t(kUdpPort + 1 + i), pin ? cpus.back() : -1));
        targets.push_back({&sessions.back()->Pty(), &sessions.back()->Rx()});
    }
    for (auto& s : sessions)
        if (!s->Ready())
            return false;
    const std::vector<LatencyResult> results = SideBySideLatency(targets, kLatencyWrites, kLatencyIntervalUs);
    for (std::size_t i = 0; i < who.size(); ++i) {
        if (!results[i].ok) {
            std::fprintf(stderr, "%s: side-by-side latency run failed: %s\n", who[i].name.c_str(),
                         results[i].error.c_str());
            return false;
        }
        Figures& f = runs[who[i].name].back();
        Spread(results[i].micros, f.sideP50, f.sideP90, f.sideP99, f.sideMax);
    }
    for (auto& s : sessions)
        if (!s->Stop())
            return false;
    return true;
}

std::string Formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

struct Row {
    const char* label;
    const char* format;
    double Figures::*field;
    // Measured at the same moments for all contenders: the ratio is the median of each
    // round's ratio, so a round where the machine was slower for everyone counts as any other.
    bool paired = false;
};

const Row kRows[] = {
    {"throughput MB/s", "%10.1f", &Figures::mbps},
    {"CPU s per MB", "%10.4f", &Figures::cpuPerMB},
    {"datagrams", "%10.0f", &Figures::datagrams},
    {"datagram bytes min", "%10.0f", &Figures::sizeMin},
    {"datagram bytes p10", "%10.0f", &Figures::sizeP10},
    {"datagram bytes median", "%10.0f", &Figures::sizeMedian},
    {"datagram bytes p90", "%10.0f", &Figures::sizeP90},
    {"datagram bytes max", "%10.0f", &Figures::sizeMax},
    {"% of datagrams at max", "%10.1f", &Figures::fullShare},
    {"latency p50 us", "%10.1f", &Figures::p50},
    {"latency p90 us", "%10.1f", &Figures::p90},
    {"latency p99 us", "%10.1f", &Figures::p99},
    {"latency max us", "%10.1f", &Figures::max},
    {"side by side p50 us", "%10.1f", &Figures::sideP50, true},
    {"side by side p90 us", "%10.1f", &Figures::sideP90, true},
    {"side by side p99 us", "%10.1f", &Figures::sideP99, true},
    {"side by side max us", "%10.1f", &Figures::sideMax, true},
    {"small chunks CPU s/10k", "%10.4f", &Figures::smallCpuPer10k},
    {"small chunk CPU us", "%10.2f", &Figures::smallCpuUs},
    {"idle CPU s over 3 s", "%10.4f", &Figures::idleCpu},
    {"idle wake-ups over 3 s", "%10.0f", &Figures::idleWakeUps},
    {"5 ms timer late, ms", "%10.2f", &Figures::lateMs},
    {"resident MB", "%10.1f", &Figures::rssMB},
    {"syscalls per small chunk", "%10.2f", &Figures::syscallsPerChunk},
    {"syscalls per MB (flood)", "%10.0f", &Figures::syscallsPerMB},
};

void Report(const std::vector<Contender>& who, const std::map<std::string, std::vector<Figures>>& runs)
{
    // Ratios of each bridge against each socat that ran.
    std::vector<std::pair<std::size_t, std::size_t>> ratios;
    for (std::size_t i = 0; i < who.size(); ++i)
        for (std::size_t p = 0; p < who.size(); ++p)
            if (!IsSocat(who[i].name) && IsSocat(who[p].name))
                ratios.push_back({i, p});
    std::printf("\nMedians over %zu rounds (MB = 10^6 bytes); side-by-side ratios: median of the rounds' ratios\n",
                runs.begin()->second.size());
    std::printf("%-24s", "");
    for (const auto& c : who)
        std::printf("%12s", c.name.c_str());
    for (const auto& [i, p] : ratios)
        std::printf("%20s", (who[i].name + "/" + who[p].name).c_str());
    std::printf("\n");
    for (const Row& row : kRows) {
        std::printf("%-24s", row.label);
        std::vector<double> medians;
        for (const auto& c : who) {
            std::vector<double> v;
            for (const Figures& f : runs.at(c.name))
                v.push_back(f.*row.field);
            medians.push_back(Median(v));
            if (medians.back() < 0)
                std::printf("%12s", "-");
            else
                std::printf("  %s", Formatted(row.format, medians.back()).c_str());
        }
        for (const auto& [i, p] : ratios) {
            const std::vector<Figures>& mine = runs.at(who[i].name);
            const std::vector<Figures>& theirs = runs.at(who[p].name);
            std::vector<double> roundRatios;
            for (std::size_t r = 0; row.paired && r < mine.size() && r < theirs.size(); ++r)
                if (theirs[r].*row.field > 0)
                    roundRatios.push_back(mine[r].*row.field / (theirs[r].*row.field));
            if (row.paired && !roundRatios.empty())
                std::printf("%20.2f", Median(roundRatios));
            else if (!row.paired && medians[p] > 0 && medians[i] >= 0)
                std::printf("%20.2f", medians[i] / medians[p]);
            else
                std::printf("%20s", "-");
        }
        std::printf("\n");
    }
    std::printf("\nEach round\n");
    for (const Row& row : kRows) {
        std::printf("%-24s", row.label);
        for (const auto& c : who) {
            std::printf(" %s:", c.name.c_str());
            for (const Figures& f : runs.at(c.name))
                std::printf(" %.4g", f.*row.field);
        }
        std::printf("\n");
    }
}

// Where the paced parts run: the contenders on one CPU, the benchmark's writer and
// receivers on another, so that every contender's wake-up crosses the same way.
struct Placement {
    int bench = -1, contenders = -1;
};

Placement Place()
{
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2)
        return {};
    return {cpus.front(), cpus.back()};
}

std::string Where(const Placement& at)
{
    if (at.contenders < 0)
        return "not pinned (one CPU only)";
    return "contenders on CPU " + std::to_string(at.contenders) + ", writer and receivers on CPU " +
           std::to_string(at.bench);
}

// The datagram limit of the wire format, for all but socat.
bool WithinLimit(const std::string& name, const LatencyResult& result)
{
    if (IsSocat(name) || result.largestDatagram <= kDatagramLimit)
        return true;
    std::fprintf(stderr, "%s: a datagram of %u bytes\n", name.c_str(), result.largestDatagram);
    return false;
}

// --small-side-by-side: the small-chunk CPU of all contenders at once.
constexpr int kWarmUpWrites = 200;

// One round: all contenders on one CPU, each given the small chunks, the writes taking
// turns in this round's order; each one's CPU per chunk in microseconds.
bool RunSmallSideBySide(const std::vector<Contender>& who, const std::vector<std::size_t>& order,
                        const BenchNet& net, const Placement& at, std::map<std::string, std::vector<double>>& usPerChunk)
{
    CpuPin benchSide(at.bench);
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<LatencyTarget> targets;
    for (std::size_t i : order) {
        sessions.push_back(std::make_unique<Session>(who[i], net, std::uint16_t(kUdpPort + 1 + i), at.contenders));
        targets.push_back({&sessions.back()->Pty(), &sessions.back()->Rx()});
    }
    for (auto& s : sessions)
        if (!s->Ready())
            return false;
    // A few chunks first, so that nothing done once (the first send's neighbour look-up, a
    // buffer's first use) falls into the measured span.
    for (const LatencyResult& r : SideBySide(targets, {16, 2000, kWarmUpWrites}))
        if (!r.ok) {
            std::fprintf(stderr, "warm-up failed: %s\n", r.error.c_str());
            return false;
        }
    std::vector<CpuSample> before;
    for (auto& s : sessions)
        before.push_back(s->Child().Cpu());
    const std::vector<LatencyResult> results = SideBySide(targets, {16, 1e6 / kSmallIntervalUs, kSmallWrites});
    std::vector<CpuSample> after;
    for (auto& s : sessions)
        after.push_back(s->Child().Cpu());
    for (std::size_t k = 0; k < sessions.size(); ++k) {
        const std::string& name = sessions[k]->Name();
        if (!results[k].ok) {
            std::fprintf(stderr, "%s: small chunks side by side failed: %s\n", name.c_str(), results[k].error.c_str());
            return false;
        }
        if (!WithinLimit(name, results[k]))
            return false;
        usPerChunk[name].push_back(Spent(name, before[k], after[k]) * 1e6 / kSmallWrites);
    }
    for (auto& s : sessions)
        if (!s->Stop())
            return false;
    return true;
}

// The contenders in a different order each round: rotated by one, so that none always
// follows the same one on the shared CPU.
std::vector<std::size_t> OrderOfRound(std::size_t n, int round)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        order.push_back((i + std::size_t(round)) % n);
    return order;
}

void ReportSmallSideBySide(const std::vector<Contender>& who, const std::map<std::string, std::vector<double>>& us,
                           int rounds, const Placement& at)
{
    const std::vector<double>& floor = us.at("floor-each");
    std::printf("\nSmall chunks side by side, %d rounds: %d x 16 B per contender at %d/s, all contenders at once, "
                "writes taking turns (order rotated each round); %s; CPU from schedstat (ns)\n",
                rounds, kSmallWrites, 1000000 / kSmallIntervalUs, Where(at).c_str());
    std::printf("%-16s %12s %16s %14s %16s %18s\n", "", "CPU us/chunk", "us min..max", "/ floor-each",
                "ratio min..max", "ratio IQR");
    for (const Contender& c : who) {
        const std::vector<double>& mine = us.at(c.name);
        std::vector<double> ratios;
        for (std::size_t r = 0; r < mine.size() && r < floor.size(); ++r)
            if (floor[r] > 0)
                ratios.push_back(mine[r] / floor[r]);
        char spread[64], ratioSpread[64], iqr[64];
        std::snprintf(spread, sizeof spread, "%.2f..%.2f", Percentile(mine, 0), Percentile(mine, 1));
        std::snprintf(ratioSpread, sizeof ratioSpread, "%.3f..%.3f", Percentile(ratios, 0), Percentile(ratios, 1));
        std::snprintf(iqr, sizeof iqr, "%.3f..%.3f", Percentile(ratios, 0.25), Percentile(ratios, 0.75));
        std::printf("%-16s %12.2f %16s %14.3f %16s %18s\n", c.name.c_str(), Median(mine), spread, Median(ratios),
                    ratioSpread, iqr);
    }
    std::printf("Each round, CPU us per chunk\n");
    for (const Contender& c : who) {
        std::printf("%-16s", c.name.c_str());
        for (double v : us.at(c.name))
            std::printf(" %.2f", v);
        std::printf("\n");
    }
}

// --serial-rates: the loads of real serial lines, each contender alone.
struct SerialLoad {
    const char* label;
    PacedLoad load;
};
const SerialLoad kSerialLoads[] = {
    {"16 B x 5000/s (921600 Bd)", {16, 5000, 50000}},  // 10 s
    {"64 B x 180/s (115200 Bd)", {64, 180, 3600}},     // 20 s
    {"608 B x 1/s (GPS burst)", {608, 1, 30}},         // 30 s
};
constexpr std::size_t kSerialLoadCount = sizeof kSerialLoads / sizeof kSerialLoads[0];

struct SerialFigures {
    double cpuPerHour = 0, p50 = 0, p99 = 0;
};

// A load given in slices, the contenders taking turns slice by slice, so that the machine's
// noise of one minute falls on all of them rather than on the one whose turn it was.
constexpr int kSerialSlices = 5;

// One round: every contender started, all on one CPU, and settled; then each load in
// slices, each slice to one contender alone while the others wait idle. Per contender,
// per load: its CPU over its own slices and the latency of all their writes.
bool RunSerialRates(const std::vector<Contender>& who, const std::vector<std::size_t>& order, const BenchNet& net,
                    const Placement& at, std::map<std::string, std::vector<SerialFigures>>& figures)
{
    CpuPin benchSide(at.bench);
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i : order)
        sessions.push_back(std::make_unique<Session>(who[i], net, std::uint16_t(kUdpPort + 1 + i), at.contenders));
    timespec settled = Now();
    settled.tv_sec += kSettledSeconds;
    for (auto& s : sessions) {
        if (!s->Ready())
            return false;
        if (!SideBySide({{&s->Pty(), &s->Rx()}}, {16, 2000, kWarmUpWrites}).front().ok) {
            std::fprintf(stderr, "%s: warm-up failed\n", s->Name().c_str());
            return false;
        }
    }
    // A window's text caret blinks until 10 s after the last input: none of that is measured.
    WaitUntil(settled);
    for (const SerialLoad& serial : kSerialLoads) {
        PacedLoad slice = serial.load;
        slice.count = serial.load.count / kSerialSlices;
        std::vector<double> cpu(sessions.size(), 0), seconds(sessions.size(), 0);
        std::vector<std::vector<double>> micros(sessions.size());
        for (int part = 0; part < kSerialSlices; ++part)
            for (std::size_t k : OrderOfRound(sessions.size(), part)) {
                Session& s = *sessions[k];
                const CpuSample before = s.Child().Cpu();
                const timespec start = Now();
                const LatencyResult result = SideBySide({{&s.Pty(), &s.Rx()}}, slice).front();
                const timespec end = Now();
                const CpuSample after = s.Child().Cpu();
                if (!result.ok) {
                    std::fprintf(stderr, "%s: %s failed: %s\n", s.Name().c_str(), serial.label, result.error.c_str());
                    return false;
                }
                if (!WithinLimit(s.Name(), result))
                    return false;
                cpu[k] += Spent(s.Name(), before, after);
                seconds[k] += double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
                micros[k].insert(micros[k].end(), result.micros.begin(), result.micros.end());
            }
        for (std::size_t k = 0; k < sessions.size(); ++k) {
            SerialFigures f;
            f.cpuPerHour = cpu[k] / seconds[k] * 3600.0;
            f.p50 = Percentile(micros[k], 0.50);
            f.p99 = Percentile(micros[k], 0.99);
            figures[sessions[k]->Name()].push_back(f);
        }
    }
    for (auto& s : sessions)
        if (!s->Stop())
            return false;
    return true;
}

void ReportSerialRates(const std::vector<Contender>& who,
                       const std::map<std::string, std::vector<std::vector<SerialFigures>>>& runs, int rounds,
                       const Placement& at)
{
    std::printf("\nSerial-rate loads, each contender alone, in %d slices per load taken in turns, %s; medians over "
                "%d round(s); CPU from schedstat (ns), latency from the write to the arrival of the record's last "
                "byte\n",
                kSerialSlices, Where(at).c_str(), rounds);
    std::printf("%-28s %-16s", "load", "");
    for (const Contender& c : who)
        std::printf("%16s", c.name.c_str());
    std::printf("\n");
    const struct {
        const char* label;
        const char* format;
        double SerialFigures::*field;
    } rows[] = {{"CPU s per hour", "%16.2f", &SerialFigures::cpuPerHour},
                {"latency p50 us", "%16.1f", &SerialFigures::p50},
                {"latency p99 us", "%16.1f", &SerialFigures::p99}};
    for (std::size_t l = 0; l < kSerialLoadCount; ++l) {
        for (const auto& row : rows) {
            std::printf("%-28s %-16s", &row == rows ? kSerialLoads[l].label : "", row.label);
            for (const Contender& c : who) {
                std::vector<double> v;
                for (const auto& round : runs.at(c.name))
                    v.push_back(round[l].*row.field);
                std::printf(row.format, Median(v));
            }
            std::printf("\n");
        }
    }
    std::printf("Writes per load:");
    for (const SerialLoad& serial : kSerialLoads)
        std::printf(" %s: %d;", serial.label, serial.load.count);
    std::printf(" CPU counts all the contender did meanwhile\n");
    if (rounds < 2)
        return;
    std::printf("Each round\n");
    for (std::size_t l = 0; l < kSerialLoadCount; ++l)
        for (const auto& row : rows) {
            std::printf("%-28s %-16s", &row == rows ? kSerialLoads[l].label : "", row.label);
            for (const Contender& c : who) {
                std::printf(" %s:", c.name.c_str());
                for (const auto& round : runs.at(c.name))
                    std::printf(" %.4g", round[l].*row.field);
            }
            std::printf("\n");
        }
}

// --memory: what each contender holds while idle after its start.
constexpr int kMemorySettleSeconds = 2;

bool RunMemory(const Contender& who, const BenchNet& net, Memory& memory)
{
    Session session(who, net, kUdpPort);
    if (!session.Ready())
        return false;
    WaitSeconds(kMemorySettleSeconds);
    memory = session.Child().MemoryNow();
    if (memory.rssKiB < 0 || memory.pssKiB < 0 || memory.privateDirtyKiB < 0) {
        std::fprintf(stderr, "%s: cannot read its smaps_rollup\n", who.name.c_str());
        return false;
    }
    return session.Stop();
}

void ReportMemory(const std::vector<Contender>& who, const std::map<std::string, std::vector<Memory>>& runs,
                  int rounds)
{
    std::printf("\nMemory while idle, %d s after it is ready (and probed, where it forwards), from smaps_rollup; "
                "medians over %d round(s), MiB\n",
                kMemorySettleSeconds, rounds);
    std::printf("%-16s %10s %10s %16s\n", "", "RSS", "PSS", "private dirty");
    for (const Contender& c : who) {
        std::vector<double> rss, pss, dirty;
        for (const Memory& m : runs.at(c.name)) {
            rss.push_back(double(m.rssKiB) / 1024);
            pss.push_back(double(m.pssKiB) / 1024);
            dirty.push_back(double(m.privateDirtyKiB) / 1024);
        }
        std::printf("%-16s %10.2f %10.2f %16.2f\n", c.name.c_str(), Median(rss), Median(pss), Median(dirty));
    }
}

}  // namespace

// A contender from its command line: {pty}, {host} and {port} filled in per session.
Contender CommandContender(const std::string& name, const std::string& commandLine)
{
    std::vector<std::string> words;
    std::istringstream in(commandLine);
    for (std::string w; in >> w;)
        words.push_back(w);
    if (!words.empty() && words[0].find('/') == std::string::npos)
        words[0] = FindProgram(words[0]);
    return {name,
            [words](const std::string& slave, std::uint16_t port) {
                std::vector<std::string> argv;
                for (std::string w : words) {
                    for (const auto& [key, value] :
                         {std::pair<std::string, std::string>{"{pty}", slave}, {"{host}", kPeerAddress},
                          {"{port}", std::to_string(port)}})
                        for (std::size_t at; (at = w.find(key)) != std::string::npos;)
                            w.replace(at, key.size(), value);
                    argv.push_back(w);
                }
                return argv;
            },
            false,
            // Another build of the service tells it is ready as the built-in one does: a probe
            // written before its port is open would be purged by the open.
            !words.empty() && words[0].size() >= 8 && words[0].compare(words[0].size() - 8, 8, "/brixeld") == 0};
}

int main(int argc, char** argv)
{
    int rounds = 0, mtu = 0;
    std::string only, socat = "b2047";
    std::vector<std::string> also;
    std::vector<std::pair<std::string, std::string>> extra;
    bool usage = false, sideOnly = false, withFloor = false, smallSide = false, serialRates = false, memory = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::min(20, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--also") && i + 1 < argc)
            also.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--socat") && i + 1 < argc)
            socat = argv[++i];
        else if (!std::strcmp(argv[i], "--mtu") && i + 1 < argc)
            mtu = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--contender") && i + 1 < argc) {
            const std::string named = argv[++i];
            const std::size_t eq = named.find('=');
            if (eq == std::string::npos || eq == 0)
                usage = true;
            else
                extra.push_back({named.substr(0, eq), named.substr(eq + 1)});
        } else if (!std::strcmp(argv[i], "--side-by-side-only"))
            sideOnly = true;
        else if (!std::strcmp(argv[i], "--floor"))
            withFloor = true;
        else if (!std::strcmp(argv[i], "--small-side-by-side"))
            smallSide = true;
        else if (!std::strcmp(argv[i], "--serial-rates"))
            serialRates = true;
        else if (!std::strcmp(argv[i], "--memory"))
            memory = true;
        else
            usage = true;
    }
    if (usage || (socat != "b2047" && socat != "plain" && socat != "both") || mtu < 0 || (mtu > 0 && mtu < 1280)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--only brixel|socat] [--socat b2047|plain|both] [--also BRIDGE-HOST] "
                     "[--contender 'NAME=COMMAND with {pty} {host} {port}'] [--mtu N] [--side-by-side-only] [--floor] "
                     "[--small-side-by-side] [--serial-rates] [--memory]\n",
                     argv[0]);
        return 2;
    }
    // The parts measure against the floor: it is always among their contenders.
    const bool parts = smallSide || serialRates || memory;
    withFloor = withFloor || parts;
    const std::string host = Here() + "/bridge_host";
    // Every contender is a command line run on a pty of its own against a receiver of its own.
    const std::string headless = Here() + "/headless_host";
    std::vector<Contender> candidates = {
        {"brixel", [&](const std::string& s, std::uint16_t port) { return BrixelCommand(host, s, port); }, true},
        {"brixel-headless", [&](const std::string& s, std::uint16_t port) { return BrixelCommand(headless, s, port); },
         false, true},
        {"brixeld",
         [&](const std::string& s, std::uint16_t port) {
             std::vector<std::string> command = BrixelCommand(headless, s, port);
             command.insert(command.begin() + 1, "--brixeld");
             return command;
         },
         false, true}};
    if (socat != "plain")
        candidates.push_back({"socat-b2047", [](const std::string& s, std::uint16_t port) { return SocatCommand(s, port, 2047); }, false});
    if (socat != "b2047")
        candidates.push_back({"socat", [](const std::string& s, std::uint16_t port) { return SocatCommand(s, port, 0); }, false});
    std::vector<Contender> who;
    for (const Contender& c : candidates)
        if (only.empty() || only == c.name || (only == "socat" && IsSocat(c.name)) ||
            (only == "brixel" && (c.name == "brixel-headless" || c.name == "brixeld")))
            who.push_back(c);
    for (std::size_t i = 0; i < also.size(); ++i)
        who.push_back({i == 0 ? "other" : "other" + std::to_string(i + 1),
                       [path = also[i]](const std::string& s, std::uint16_t port) { return BrixelCommand(path, s, port); },
                       true});
    // The least a program with this wire format can cost: a yardstick for both bridges.
    if (withFloor)
        for (const char* mode : {"each", "batch", "thread"})
            who.push_back(CommandContender(std::string("floor-") + mode, Here() + "/floor_loop " + mode + " {pty} {host} {port}"));
    for (const auto& [name, commandLine] : extra)
        who.push_back(CommandContender(name, commandLine));
    if (who.empty()) {
        std::fprintf(stderr, "unknown contender: %s\n", only.c_str());
        return 2;
    }
    if (sideOnly && who.size() < 2) {
        std::fprintf(stderr, "--side-by-side-only needs two contenders or more\n");
        return 2;
    }

    try {
        BenchNet net(mtu);
        if (!parts)
            std::printf("Work per round: %zu MiB flood, %d x 16-byte writes %d us apart (latency), %d x 16-byte "
                        "writes %d us apart (CPU), %d s idle (after the traffic, %d s or more after the start); then "
                        "the latency writes to all contenders at once, taking turns\n",
                        kFloodBytes >> 20, kLatencyWrites, kLatencyIntervalUs, kSmallWrites, kSmallIntervalUs,
                        kIdleSeconds, kSettledSeconds);
        std::printf("Receiver at %s:%u in its own namespace, over a veth pair at MTU %d\n", kPeerAddress, kUdpPort,
                    mtu > 0 ? mtu : 1500);
        if (parts) {
            const Placement at = Place();
            if (memory) {
                // The yardstick: what a bare Qt Core loop that tells it is ready holds.
                std::vector<Contender> measured = who;
                Contender idle = CommandContender("qtcore-idle", Here() + "/qtcore_idle");
                idle.notifiesReady = true;
                idle.forwards = false;
                measured.push_back(idle);
                // A program just built sits dirty in the page cache until written back, and its
                // mapped pages would count as its private dirty memory.
                sync();
                const int n = rounds > 0 ? rounds : 3;
                std::map<std::string, std::vector<Memory>> runs;
                for (int r = 0; r < n; ++r)
                    for (std::size_t i : OrderOfRound(measured.size(), r)) {
                        Memory m;
                        std::printf("memory round %d: %s ...", r + 1, measured[i].name.c_str());
                        std::fflush(stdout);
                        if (!RunMemory(measured[i], net, m)) {
                            std::printf(" FAILED\n");
                            return 1;
                        }
                        std::printf(" RSS %.1f MiB\n", double(m.rssKiB) / 1024);
                        runs[measured[i].name].push_back(m);
                    }
                ReportMemory(measured, runs, n);
            }
            if (smallSide) {
                const int n = rounds > 0 ? rounds : 10;
                std::map<std::string, std::vector<double>> us;
                for (int r = 0; r < n; ++r) {
                    std::printf("small chunks side by side, round %d ...", r + 1);
                    std::fflush(stdout);
                    if (!RunSmallSideBySide(who, OrderOfRound(who.size(), r), net, at, us)) {
                        std::printf(" FAILED\n");
                        return 1;
                    }
                    std::printf(" floor-each %.2f us per chunk, all bytes intact\n", us["floor-each"].back());
                }
                ReportSmallSideBySide(who, us, n, at);
            }
            if (serialRates) {
                const int n = rounds > 0 ? rounds : 1;
                std::map<std::string, std::vector<std::vector<SerialFigures>>> runs;
                for (int r = 0; r < n; ++r) {
                    std::printf("serial rates, round %d ...", r + 1);
                    std::fflush(stdout);
                    std::map<std::string, std::vector<SerialFigures>> round;
                    if (!RunSerialRates(who, OrderOfRound(who.size(), r), net, at, round)) {
                        std::printf(" FAILED\n");
                        return 1;
                    }
                    std::printf(" floor-each %.2f CPU s per hour at %s, all bytes intact\n",
                                round["floor-each"].front().cpuPerHour, kSerialLoads[0].label);
                    for (auto& [name, figures] : round)
                        runs[name].push_back(figures);
                }
                ReportSerialRates(who, runs, n, at);
            }
            return 0;
        }
        if (rounds == 0)
            rounds = 3;
        const std::vector<std::uint8_t> pattern = MakePattern(kFloodBytes);
        const std::vector<std::uint8_t> countedPattern = MakePattern(kCountedFloodBytes);
        std::map<std::string, std::vector<Figures>> runs;
        for (int r = 1; r <= rounds; ++r) {
            for (const Contender& c : who) {
                if (sideOnly) {
                    runs[c.name].push_back(Figures{});
                    continue;
                }
                std::printf("round %d: %s ...", r, c.name.c_str());
                std::fflush(stdout);
                Figures f;
                if (!RunOne(c, net, pattern, countedPattern, f)) {
                    std::printf(" FAILED\n");
                    return 1;
                }
                std::printf(" %.1f MB/s, p50 %.0f us, all bytes intact\n", f.mbps, f.p50);
                runs[c.name].push_back(f);
            }
            if (who.size() > 1) {
                std::printf("round %d: side by side ...", r);
                std::fflush(stdout);
                if (!RunSideBySide(who, net, runs)) {
                    std::printf(" FAILED\n");
                    return 1;
                }
                std::printf(" p50");
                for (const Contender& c : who)
                    std::printf(" %s %.0f us", c.name.c_str(), runs[c.name].back().sideP50);
                std::printf(", all bytes intact\n");
            }
        }
        Report(who, runs);
    } catch (const NamespacesUnavailable& e) {
        std::printf("bench_bridge: skipped: %s\n", e.what());
        return 77;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bridge: %s\n", e.what());
        return 1;
    }
    return 0;
}
