// Latency from a write on a pty master to OnRxChar on the main thread.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "framework/EventLoopChoice.h"
#include "serial/CPort.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    PreferQtEventLoop();  // the program's loop
    QCoreApplication app(argc, argv);
    const int writes = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3000);
    const auto gap = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 1000);

    int master = -1, slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }

    const auto n = static_cast<std::size_t>(writes);
    std::unique_ptr<std::atomic<std::int64_t>[]> sentAt(new std::atomic<std::int64_t>[n]);
    std::vector<double> latencyUs;
    latencyUs.reserve(n);
    std::size_t received = 0;
    int events = 0;
    char buffer[4096];

    TComPort port(nullptr);
    port.SetPort(name);
    port.SetOnRxChar([&](TObject*, int count) {
        const std::int64_t now = NowNs();
        ++events;
        const int got = port.ReadBytes(buffer, std::min(count, static_cast<int>(sizeof buffer)));
        for (int i = 0; i < got && received < n; ++i, ++received)
            latencyUs.push_back(static_cast<double>(now - sentAt[received].load(std::memory_order_acquire)) / 1e3);
        if (received >= n)
            QCoreApplication::quit();
    });
    try {
        port.OpenPort();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // Paced single-byte writes: the pacing is the load pattern, not a synchronisation.
    std::thread writer([&] {
        auto next = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            next += gap;
            std::this_thread::sleep_until(next);
            const char byte = static_cast<char>(i);
            sentAt[i].store(NowNs(), std::memory_order_release);
            if (write(master, &byte, 1) != 1)
                break;
        }
    });
    // A bound on the whole run, in case bytes go missing.
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(gap * writes) + std::chrono::seconds(10),
                       &app, &QCoreApplication::quit);
    app.exec();
    writer.join();
    port.ClosePort();
    close(master);
    close(slave);

    if (latencyUs.empty()) {
        std::fprintf(stderr, "nothing received\n");
        return 1;
    }
    std::printf("bench_rxchar: %d writes %lld us apart, %zu bytes received in %d OnRxChar events\n", writes,
                static_cast<long long>(gap.count()), received, events);
    std::printf("write -> OnRxChar: median %.1f us, p99 %.1f us, max %.1f us\n", Percentile(latencyUs, 0.5),
                Percentile(latencyUs, 0.99), Percentile(latencyUs, 1.0));
    return received == n ? 0 : 1;
}
