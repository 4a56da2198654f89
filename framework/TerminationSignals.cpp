#include "framework/TerminationSignals.h"

#include <QSocketNotifier>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(int)> handler;
};

TTerminationSignals::TTerminationSignals() : state_(std::make_unique<State>())
{
    if (writeFd >= 0)
        throw Exception("Termination signals are caught already");
    if (::pipe2(state_->fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception("Cannot catch termination signals: " + SysErrorMessage(errno));
    writeFd = state_->fds[1];
    state_->notifier = std::make_unique<QSocketNotifier>(state_->fds[0], QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [state = state_.get()] {
        unsigned char caught[16];
        const ssize_t n = ::read(state->fds[0], caught, sizeof caught);
        for (ssize_t i = 0; i < n; ++i)
            if (state->handler) {
                const auto handler = state->handler;  // it may replace itself
                Application().Guard([&] { handler(caught[i]); });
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
    state_->notifier.reset();
    ::close(state_->fds[0]);
    ::close(state_->fds[1]);
}

void TTerminationSignals::SetHandler(std::function<void(int)> handler) { state_->handler = std::move(handler); }
