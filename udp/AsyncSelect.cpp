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
#include <memory>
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
// A registration to a sink has a third notifier, for the socket's exceptional state: with
// SO_SELECT_ERR_QUEUE the socket raises it exactly while a report waits in its error queue or
// an error is pending, so those are looked at only then. It is armed with the other two.
// The pause after a dropped send doubles up to the longest while drops go on: a short
// stall costs little delay, a long one a few wake-ups a second.
constexpr int kShortestPauseMs = 1;
constexpr int kLongestPauseMs = 16;

// What a delivery reads without the registry's lock; shared with the notifiers' handlers.
struct Live {
    std::atomic<TSocketEvents*> sink{nullptr};  // null once cancelled, and for a window
    std::atomic<bool> writeArmed{false};
};

struct Registration {
    int fd = -1;
    TMessageTarget* window = nullptr;  // null for a sink's registration
    unsigned msg = 0;
    long events = 0;
    std::uint64_t generation = 0;
    std::thread::id thread;
    QObject* context = nullptr;  // owns the notifiers; lives on `thread`
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    QSocketNotifier* error = nullptr;  // a sink's registration only
    bool reportsLeft = false;          // LeaveReports: the error notifier stays off
    std::shared_ptr<Live> live;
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
        if (reg.error)
            reg.error->setEnabled(false);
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
        taken.live->sink.store(nullptr, std::memory_order_release);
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
    bool reportsLeft = false;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        auto it = registry.find(s);
        if (it == registry.end() || it->second.generation != generation)
            return;
        window = it->second.window;
        msg = it->second.msg;
        fd = it->second.fd;
        reportsLeft = it->second.reportsLeft;
    }
    // Reports that receivers sent back for earlier datagrams wake the loop but concern no
    // one: each datagram stands alone, as without the error queue.
    if (!reportsLeft)
        DrainErrorQueue(fd);
    int error = reportsLeft ? 0 : PendingError(fd);
    int code = error ? WsaCodeOf(error) : 0;
    std::intptr_t lParam = (static_cast<std::intptr_t>(code & 0xFFFF) << 16) | event;
    ++deliveryDepth;
    // An error raised by the window procedure ends here, at the top-level handler.
    Application().Guard([&] { window->Send(msg, s, lParam); });
    --deliveryDepth;
}

// Runs on the registering thread's loop: one call, unless the registration was cancelled.
void Raise(const Live& live, long event, int code)
{
    TSocketEvents* sink = live.sink.load(std::memory_order_acquire);
    if (!sink)
        return;
    ++deliveryDepth;
    // An error raised by the sink ends here, at the top-level handler.
    Application().Guard([&] { sink->SocketEvent(event, code); });
    --deliveryDepth;
}

// Enables the notifier `which`, and with it the error notifier of a sink's registration.
// On the registering thread.
void Arm(const Registration& reg, QSocketNotifier* Registration::*which)
{
    // The error notifier first: where the loop runs notifiers in the order they were enabled,
    // a pending error is looked at before the event it came with.
    if (reg.error && !reg.reportsLeft)
        reg.error->setEnabled(true);
    (reg.*which)->setEnabled(true);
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
                Arm(found->second, which);
        },
        Qt::QueuedConnection);
}

// A registration for `window`/`msg` (WSAAsyncSelect) or for `sink` (SelectEvents).
int Register(int fd, TSocket s, TMessageTarget* window, unsigned msg, TSocketEvents* sink, long events)
{
    if (!QAbstractEventDispatcher::instance())
        return WSAEINVAL;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return WsaCodeOf(errno);
    const int on = 1;
    if (sink && setsockopt(fd, SOL_SOCKET, SO_SELECT_ERR_QUEUE, &on, sizeof on) != 0)
        return WsaCodeOf(errno);

    Registration reg;
    reg.fd = fd;
    reg.window = window;
    reg.msg = msg;
    reg.events = events;
    reg.thread = std::this_thread::get_id();
    reg.live = std::make_shared<Live>();
    reg.live->sink.store(sink, std::memory_order_relaxed);
    reg.context = new QObject;
    // Made first, so that it comes first where the loop keeps the order notifiers were made in.
    if (sink && (events & (FD_READ | FD_WRITE)))
        reg.error = new QSocketNotifier(fd, QSocketNotifier::Exception, reg.context);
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

    if (sink) {
        // Straight to the sink: the shared state tells whether it is still registered.
        if (reg.error)
            QObject::connect(reg.error, &QSocketNotifier::activated, reg.context,
                             [fd, live = reg.live, n = reg.error, read = reg.read] {
                                 n->setEnabled(false);
                                 // Reports receivers sent back for earlier datagrams concern no
                                 // one (see Deliver); an error left pending after them is the
                                 // socket's.
                                 DrainErrorQueue(fd);
                                 if (const int error = PendingError(fd)) {
                                     // It stands for the FD_READ it woke, as in a window's message.
                                     if (read)
                                         read->setEnabled(false);
                                     Raise(*live, 0, WsaCodeOf(error));
                                 }
                             });
        if (reg.read)
            QObject::connect(reg.read, &QSocketNotifier::activated, reg.context, [live = reg.live, n = reg.read] {
                n->setEnabled(false);
                Raise(*live, FD_READ, 0);
            });
        if (reg.write) {
            QObject::connect(reg.write, &QSocketNotifier::activated, reg.context, [live = reg.live, n = reg.write] {
                n->setEnabled(false);
                live->writeArmed.store(false);
                Raise(*live, FD_WRITE, 0);
            });
            QMetaObject::invokeMethod(reg.context, [live = reg.live] { Raise(*live, FD_WRITE, 0); }, Qt::QueuedConnection);
        }
        return 0;
    }
    if (reg.read)
        QObject::connect(reg.read, &QSocketNotifier::activated, reg.context, [s, generation, n = reg.read] {
            n->setEnabled(false);
            Deliver(s, generation, FD_READ);
        });
    if (reg.write) {
        QObject::connect(reg.write, &QSocketNotifier::activated, reg.context,
                         [s, generation, live = reg.live, n = reg.write] {
                             n->setEnabled(false);
                             live->writeArmed.store(false);
                             Deliver(s, generation, FD_WRITE);
                         });
        // A fresh datagram socket can send: FD_WRITE is posted at once.
        QMetaObject::invokeMethod(reg.context, [s, generation] { Deliver(s, generation, FD_WRITE); }, Qt::QueuedConnection);
    }
    return 0;
}

}  // namespace

int RegisterNotifications(int fd, TSocket s, TMessageTarget* window, unsigned msg, long events)
{
    if (msg == 0 && events == 0) {
        CancelNotifications(s);
        return 0;
    }
    if (!window)
        return WSAEINVAL;
    return Register(fd, s, window, msg, nullptr, events);
}

int RegisterEvents(int fd, TSocket s, TSocketEvents* sink, long events)
{
    if (!sink && events == 0) {
        CancelNotifications(s);
        return 0;
    }
    if (!sink)
        return WSAEINVAL;
    return Register(fd, s, nullptr, 0, sink, events);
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

void SendWouldBlock(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.write || it->second.live->writeArmed.exchange(true))
        return;
    // A send refused on the registering thread (the loop's own forwarding): armed at once,
    // without a call queued to itself.
    if (it->second.thread == std::this_thread::get_id())
        Arm(it->second, &Registration::write);
    else
        EnableOnItsThread(s, it->second, &Registration::write);
}

void SendNoBuffers(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.write || it->second.live->writeArmed.load() || it->second.pauseRunning)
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
                found->second.live->writeArmed.store(true);
                Arm(found->second, &Registration::write);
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

bool Received(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || !it->second.read)
        return false;
    // On the registering thread, as each receive of the handler it calls: at once.
    if (it->second.thread == std::this_thread::get_id())
        Arm(it->second, &Registration::read);
    else
        EnableOnItsThread(s, it->second, &Registration::read);
    return it->second.error != nullptr && !it->second.reportsLeft;
}

void LeaveReports(TSocket s, bool leave)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry.find(s);
    if (it == registry.end() || it->second.reportsLeft == leave)
        return;
    Registration& reg = it->second;
    reg.reportsLeft = leave;
    // Given back, it takes what the sends left: it fires only while a report or an error
    // waits, and then turns itself off as always.
    if (reg.error)
        reg.error->setEnabled(!leave);
}

bool Registered(TSocket s)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    return registry.count(s) != 0;
}

bool AnyPauseGrown() { return grownPauses.load(std::memory_order_relaxed) > 0; }

bool DrainErrorQueue(int fd)
{
    bool took = false;
    // Bounded: the queue is limited by the receive buffer, and a flood of reports must not
    // hold the caller.
    for (int i = 0; i < 256; ++i) {
        char control[256];
        char data[64];
        iovec part{data, sizeof data};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        took = true;
    }
    return took;
}

}  // namespace udp::detail
