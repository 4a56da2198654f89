// Runs the real bridge and socat on the same work, alternately, and compares them.
//   bench_bridge [--rounds N] [--only brixel|socat] [--also OTHER-BRIDGE-HOST]
// --also adds a third contender, another build of bridge_host, to compare two builds.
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
#include <string>
#include <vector>

#include "BenchNet.h"
#include "Process.h"
#include "Receiver.h"
#include "Workloads.h"

namespace {

using namespace bench;

constexpr std::uint16_t kUdpPort = 47001;
constexpr std::size_t kFloodBytes = 64u << 20;
constexpr int kLatencyWrites = 3000;
constexpr int kLatencyIntervalUs = 1000;
constexpr int kIdleSeconds = 3;
constexpr int kReadyTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 10000;

// One run's figures for one contender.
struct Figures {
    double mbps = 0, cpuPerMB = 0, datagrams = 0, sizeMin = 0, sizeP10 = 0, sizeMedian = 0, sizeP90 = 0,
           sizeMax = 0, fullShare = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    double idleCpu = 0, rssMB = 0;
};

struct Contender {
    std::string name;
    std::function<std::vector<std::string>(const std::string& slave)> command;
    bool hasReadyLine;
};

std::string Here()
{
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}

std::vector<std::string> BrixelCommand(const std::string& host, const std::string& slave)
{
    return {host, slave, kPeerAddress, std::to_string(kUdpPort)};
}

std::vector<std::string> SocatCommand(const std::string& slave)
{
    const std::string port = std::to_string(kUdpPort);
    return {FindProgram("socat"), "-u", slave + ",raw,echo=0",
            std::string("UDP4-SENDTO:") + kPeerAddress + ":" + port + ",sourceport=" + port};
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void WaitSeconds(int seconds)
{
    // The idle span is a measured interval; nothing is being waited for.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// One contender, one round: start it, probe, idle, latency, flood, stop it.
bool RunOne(const Contender& who, const BenchNet& net, const std::vector<std::uint8_t>& pattern,
            Figures& f)
{
    BenchPty pty;
    Receiver rx(net.PeerUdpSocket(kUdpPort));
    ChildProcess child(who.command(pty.SlavePath()), who.hasReadyLine, who.hasReadyLine);
    std::string error;
    if (who.hasReadyLine) {
        std::string line;
        if (!child.ReadLine(line, kReadyTimeoutMs) || line != "ready") {
            std::fprintf(stderr, "%s: did not get ready (%s)\n", who.name.c_str(), line.c_str());
            return false;
        }
    }
    if (!Probe(pty, rx, kReadyTimeoutMs, error)) {
        std::fprintf(stderr, "%s: probe failed: %s\n", who.name.c_str(), error.c_str());
        return false;
    }

    const double idle0 = child.CpuSeconds();
    WaitSeconds(kIdleSeconds);
    f.idleCpu = child.CpuSeconds() - idle0;
    f.rssMB = double(child.RssKiB()) / 1024.0;

    LatencyResult lat = Latency(pty, rx, kLatencyWrites, kLatencyIntervalUs);
    if (!lat.ok) {
        std::fprintf(stderr, "%s: latency run failed: %s\n", who.name.c_str(), lat.error.c_str());
        return false;
    }
    f.p50 = Percentile(lat.micros, 0.50);
    f.p90 = Percentile(lat.micros, 0.90);
    f.p99 = Percentile(lat.micros, 0.99);
    f.max = Percentile(lat.micros, 1.0);

    FloodResult flood = Flood(pty, rx, pattern, [&] { return child.CpuSeconds(); });
    if (!flood.ok) {
        std::fprintf(stderr, "%s: throughput run failed: %s (receiver drops: %u)\n", who.name.c_str(),
                     flood.error.c_str(), rx.Drops());
        return false;
    }
    const double mb = double(pattern.size()) / 1e6;
    f.mbps = mb / flood.seconds;
    f.cpuPerMB = flood.cpuSeconds / mb;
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
    if (rx.Unexpected() != 0) {
        std::fprintf(stderr, "%s: %llu datagrams outside any phase\n", who.name.c_str(),
                     static_cast<unsigned long long>(rx.Unexpected()));
        return false;
    }

    if (who.hasReadyLine)
        child.CloseStdin();
    else
        child.Terminate();
    if (!child.WaitExit(kStopTimeoutMs)) {
        std::fprintf(stderr, "%s: did not stop; killed\n", who.name.c_str());
        return false;
    }
    // The bridge ends by closing its window: anything but a clean exit is a fault.
    if (who.hasReadyLine && !(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0)) {
        std::fprintf(stderr, "%s: ended with status %d\n", who.name.c_str(), child.Status());
        return false;
    }
    return true;
}

struct Row {
    const char* label;
    const char* format;
    double Figures::*field;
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
    {"idle CPU s over 3 s", "%10.2f", &Figures::idleCpu},
    {"resident MB", "%10.1f", &Figures::rssMB},
};

void Report(const std::vector<Contender>& who, const std::map<std::string, std::vector<Figures>>& runs)
{
    // Ratios are against socat, the peer, when it ran.
    const auto peer = std::find_if(who.begin(), who.end(), [](const Contender& c) { return c.name == "socat"; });
    std::printf("\nMedians over %zu rounds (MB = 10^6 bytes)\n", runs.begin()->second.size());
    std::printf("%-24s", "");
    for (const auto& c : who)
        std::printf("%10s", c.name.c_str());
    if (peer != who.end())
        for (const auto& c : who)
            if (&c != &*peer)
                std::printf("%14s", (c.name + "/socat").c_str());
    std::printf("\n");
    for (const Row& row : kRows) {
        std::printf("%-24s", row.label);
        std::vector<double> medians;
        for (const auto& c : who) {
            std::vector<double> v;
            for (const Figures& f : runs.at(c.name))
                v.push_back(f.*row.field);
            medians.push_back(Median(v));
            std::printf(row.format, medians.back());
        }
        if (peer != who.end()) {
            const double base = medians[std::size_t(peer - who.begin())];
            for (std::size_t i = 0; i < who.size(); ++i) {
                if (&who[i] == &*peer)
                    continue;
                if (base != 0)
                    std::printf("%14.2f", medians[i] / base);
                else
                    std::printf("%14s", "-");
            }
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

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    std::string only, also;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::min(20, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--also") && i + 1 < argc)
            also = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--only brixel|socat] [--also BRIDGE-HOST]\n", argv[0]);
            return 2;
        }
    }
    const std::string host = Here() + "/bridge_host";
    std::vector<Contender> who;
    for (Contender c : {Contender{"brixel", [&](const std::string& s) { return BrixelCommand(host, s); }, true},
                        Contender{"socat", SocatCommand, false}})
        if (only.empty() || only == c.name)
            who.push_back(c);
    if (!also.empty())
        who.push_back({"other", [&](const std::string& s) { return BrixelCommand(also, s); }, true});
    if (who.empty()) {
        std::fprintf(stderr, "unknown contender: %s\n", only.c_str());
        return 2;
    }

    try {
        BenchNet net;
        std::printf("Work per round: %zu MiB flood, %d x 16-byte writes %d us apart, %d s idle\n",
                    kFloodBytes >> 20, kLatencyWrites, kLatencyIntervalUs, kIdleSeconds);
        std::printf("Receiver at %s:%u in its own namespace, over a veth pair\n", kPeerAddress, kUdpPort);
        const std::vector<std::uint8_t> pattern = MakePattern(kFloodBytes);
        std::map<std::string, std::vector<Figures>> runs;
        for (int r = 1; r <= rounds; ++r) {
            for (const Contender& c : who) {
                std::printf("round %d: %s ...", r, c.name.c_str());
                std::fflush(stdout);
                Figures f;
                if (!RunOne(c, net, pattern, f)) {
                    std::printf(" FAILED\n");
                    return 1;
                }
                std::printf(" %.1f MB/s, p50 %.0f us, all bytes intact\n", f.mbps, f.p50);
                runs[c.name].push_back(f);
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
