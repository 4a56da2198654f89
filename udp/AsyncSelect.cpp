#include "udp/AsyncSelect.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>

#include "framework/Application.h"
#include "framework/MessageTarget.h"

namespace udp::detail {
namespace {

// One socket's registration. The notifiers are level-triggered, so each is disabled
// as soon as it fired: FD_READ comes once per registration and again only after a receive
// (RecvFrom), FD_WRITE once after registering and once after each refused send.
// The pause after a dropped send doubles up to the longest while drops go on: a short
// stall costs little delay, a long one a few wake-ups a second.
constexpr int kShortestPauseMs = 1;
constexpr int kLongestPauseMs = 16;

struct Registration {
    int fd = -1;
    TMessageTarget* window = nullptr;  // null once the window went away
    unsigned msg = 0;
    long events = 0;
    std::uint64_t generation = 0;
    std::thread::id thread;
    QObject* context = nullptr;  // owns the notifiers; lives on `thread`
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    bool writeArmed = false;
    // After a send dropped for want of buffers: the pause before FD_WRITE, and whether it runs.
    int pauseMs = kShortestPauseMs;
    bool pauseRunning = false;
};

std::mutex registryMutex;
std::map<TSocket, Registration> registry;
// Registrations whose pause has grown beyond the shortest.
std::atomic<int> grownPauses{0};
std::uint64_t nextGeneration = 1;
// Deliveries running on this thread: a context must not be deleted under its own signal.
thread_local int deliveryDepth = 0;

void DestroyContext(const Registration& reg)
{
    if (!reg.context)
        return;
    if (reg.thread == std::this_thread::get_id()) {
        if (reg.read)
            reg.read->setEnabled(false);
        if (reg.write)
            reg.write->setEnabled(false);
        if (deliveryDepth == 0) {
            delete reg.context;
            return;
        }
    }
    reg.context->deleteLater();
}

// Drops the registration; call with registryMutex held, destroy the result unlocked.
Registration Take(TSocket s)
{
    Registration taken;
    auto it = registry.find(s);
    if (it != registry.end()) {
        taken = it->second;
        if (taken.pauseMs > kShortestPauseMs)
            --grownPauses;
        registry.erase(it);
    }
    return taken;
}

int PendingError(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return 0;
    return error;
}

// Runs on the registering thread's loop.
void Deliver(TSocket s, std::uint64_t generation, long event)
{
    TMessageTarget* window = nullptr;
    unsigned msg = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        auto it = registry.find(s);
        if (it == registry.end() || it->second.generation != generation || !it->second.window)
            return;
        window = it->second.window;
        msg = it->second.msg;
        fd = it->second.fd;
    }
    // Reports that receivers sent back for earlier datagrams wake the loop but concern no
    // one: each datagram stands alone, as without the error queue.
    DrainErrorQueue(fd);
    int error = PendingError(fd);
    int code = error ? WsaCodeOf(error) : 0;
    std::intptr_t lParam = (static_cast<std::intptr_t>(code & 0xFFFF) << 16) | event;
    ++deliveryDepth;
    // An error raised by the window procedure ends here, at the top-level handler.
    Application().Guard([&] { window->Send(msg, s, lParam); });
    --deliveryDepth;
}

// Enables the notifier `which` of `reg` from its registering thread's loop, where it belongs,
// unless the socket was registered anew meanwhile. Called with registryMutex held.
void EnableOnItsThread(TSocket s, const Registration& reg, QSocketNotifier* Registration::*which)
{
    QMetaObject::invokeMethod(
        reg.context,
        [s, which, generation = reg.generation] {
            std::lock_guard<std::mutex> inner(registryMutex);
            auto found = registry.find(s);
            if (found != registry.end() && found->second.generation == generation)
                (found->second.*which)->setEnabled(true);
        },
        Qt::QueuedConnection);
}

}  // namespace

int RegisterNotifications(int fd, TSocket s, TMessageTarget* window, unsigned msg, long events)
{
    if (msg == 0 && events == 0) {
        CancelNotifications(s);
        return 0;
    }
    if (!window || !QAbstractEventDispatcher::instance())
        return WSAEINVAL;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return WsaCodeOf(errno);

    Registration reg;
    reg.fd = fd;
    reg.window = window;
    reg.msg = msg;
    reg.events = events;
    reg.thread = std::this_thread::get_id();
    reg.context = new QObject;
    if (events & FD_READ)
        reg.read = new QSocketNotifier(fd, QSocketNotifier::Read, reg.context);
    if (events & FD_WRITE) {
        reg.write = new QSocketNotifier(fd, QSocketNotifier::Write, reg.context);
        reg.write->setEnabled(false);
    }

    Registration replaced;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        replaced = Take(s);
        generation = reg.generation = nextGeneration++;
        registry[s] = reg;
    }
    DestroyContext(replaced);

    if (reg.read)
        QObject::connect(reg.read, &QSocketNotifier::activated, reg.context, [s, generation, n = reg.read] {
            n->setEnabled(false);
            Deliver(s, generation, FD_READ);
        });
    if (reg.write) {
        QObject::connect(reg.write, &QSocketNotifier::activated, reg.context, [s, generation, n = reg.write] {
            n->setEnabled(false);
            {
                std::lock_guard<std::mutex> guard(registryMutex);
                auto it = registry.find(s);
                if (it != registry.end() && it->second.generation == generation)
                    it->second.writeArmed = false;
            }
            Deliver(s, generation, FD_WRITE);
        });
        // A fresh datagram socket can send: FD_WRITE is posted at once.
        QMetaObject::invokeMethod(reg.context, [s, generation] { Deliver(s, generation, FD_WRITE); }, Qt::QueuedConnection);
    }
    return 0;
}

void CancelNotifications(TSocket s)
{
    Registration taken;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        taken = Take(s);
    }
    DestroyContext(taken);
}

void ForgetWindow(TMessageTarget* window)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    for (auto& [s, reg] : registry)
        if (reg.window == window)
            reg.window = nullptr;
}

void SendWouldBlock(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.write || it->second.writeArmed)
        return;
    it->second.writeArmed = true;
    EnableOnItsThread(s, it->second, &Registration::write);
}

void SendNoBuffers(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.write || it->second.writeArmed || it->second.pauseRunning)
        return;
    Registration& reg = it->second;
    reg.pauseRunning = true;
    const int pause = reg.pauseMs;
    if (reg.pauseMs == kShortestPauseMs)
        ++grownPauses;
    reg.pauseMs = std::min(reg.pauseMs * 2, kLongestPauseMs);
    // The socket itself reports room at once: the notifier is enabled only after the pause.
    QMetaObject::invokeMethod(
        reg.context,
        [s, generation = reg.generation, pause, context = reg.context] {
            QTimer::singleShot(pause, Qt::PreciseTimer, context, [s, generation] {
                std::lock_guard<std::mutex> inner(registryMutex);
                auto found = registry.find(s);
                if (found == registry.end() || found->second.generation != generation)
                    return;
                found->second.pauseRunning = false;
                found->second.writeArmed = true;
                found->second.write->setEnabled(true);
            });
        },
        Qt::QueuedConnection);
}

void SendSucceeded(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || it->second.pauseMs == kShortestPauseMs)
        return;
    it->second.pauseMs = kShortestPauseMs;
    --grownPauses;
}

void Received(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.read)
        return;
    // On the registering thread, as each receive of the handler it calls: at once.
    if (it->second.thread == std::this_thread::get_id()) {
        it->second.read->setEnabled(true);
        return;
    }
    EnableOnItsThread(s, it->second, &Registration::read);
}

bool AnyPauseGrown() { return grownPauses.load(std::memory_order_relaxed) > 0; }

}  // namespace udp::detail
