#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/console.h"

namespace vantrel {

namespace {

// Ends a wait(); blocked like the others, so only the waiter ever sees it.
constexpr int kWakeSignal = SIGUSR1;

sigset_t waitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeSignal);
    return set;
}

}  // namespace

Interrupts::Interrupts() {
    const sigset_t set = waitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

Interrupts::~Interrupts() = default;

Interrupts::Event Interrupts::wait() {
    const sigset_t set = waitedSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        return sig == kWakeSignal ? Event::Woken : Event::Interrupt;
    }
}

void Interrupts::wake() {
    kill(getpid(), kWakeSignal);
}

void Interrupts::done() {}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

unsigned terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

}  // namespace vantrel
