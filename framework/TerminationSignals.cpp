#include "framework/TerminationSignals.h"

#include <QMetaObject>
#include <QObject>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "framework/SysError.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe's write end for the handler; one instance at a time.
volatile sig_atomic_t writeFd = -1;

void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up: the loop will look.
    [[maybe_unused]] ssize_t n = ::write(writeFd, &byte, 1);
    errno = saved;
}

}  // namespace

struct TTerminationSignals::State {
    int fds[2] = {-1, -1};
    struct sigaction previous[3] = {};
    std::unique_ptr<QObject> context;  // on the loop's thread: receives the queued calls
    std::function<void(int)> handler;
    std::thread watcher;

    // On the loop's thread.
    void Deliver(int signal)
    {
        if (!handler)
            return;
        const auto call = handler;  // it may replace itself
        Application().Guard([&] { call(signal); });
    }
};

TTerminationSignals::TTerminationSignals() : state_(std::make_unique<State>())
{
    if (writeFd >= 0)
        throw Exception("Termination signals are caught already");
    // The read end blocks: the watcher waits in its read. The handler's end never blocks.
    if (::pipe2(state_->fds, O_CLOEXEC) != 0)
        throw Exception("Cannot catch termination signals: " + SysErrorMessage(errno));
    ::fcntl(state_->fds[1], F_SETFL, ::fcntl(state_->fds[1], F_GETFL) | O_NONBLOCK);
    writeFd = state_->fds[1];
    state_->context = std::make_unique<QObject>();
    state_->watcher = std::thread([state = state_.get()] {
        // The signals are the main thread's to take: this thread only reads the pipe.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            unsigned char caught[16];
            const ssize_t n = ::read(state->fds[0], caught, sizeof caught);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // the write end closed: the end
            for (ssize_t i = 0; i < n; ++i)
                QMetaObject::invokeMethod(
                    state->context.get(), [state, signal = int(caught[i])] { state->Deliver(signal); },
                    Qt::QueuedConnection);
        }
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &state_->previous[i]);
}

TTerminationSignals::~TTerminationSignals()
{
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &state_->previous[i], nullptr);
    writeFd = -1;
    ::close(state_->fds[1]);
    state_->watcher.join();
    // Calls still queued go with their receiver.
    state_->context.reset();
    ::close(state_->fds[0]);
}

void TTerminationSignals::SetHandler(std::function<void(int)> handler) { state_->handler = std::move(handler); }
