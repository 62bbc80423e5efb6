#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include "cli/console.h"

namespace vantrel {

namespace {

// Ends a wait(). Sent to the waiting thread alone, and blocked in that thread
// alone: the rest of the process keeps its usual SIGUSR1, and one sent by
// someone else never passes for a wake.
constexpr int kWakeSignal = SIGUSR1;

// Blocked in every thread, so that only the waiter takes them.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

sigset_t waitedSignals() {
    sigset_t set = handledSignals();
    sigaddset(&set, kWakeSignal);
    return set;
}

sigset_t wakeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    return set;
}

// The waiter and the wakes asked for, shared by wait() and wake().
struct Waiter {
    std::mutex mutex;
    unsigned wakes = 0;
    bool waiting = false;
    pthread_t thread{};
};

Waiter& waiter() {
    static Waiter w;
    return w;
}

}  // namespace

Interrupts::Interrupts() {
    const sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

Interrupts::~Interrupts() = default;

Interrupts::Event Interrupts::wait() {
    // Only in this thread, before it can be sent here.
    const sigset_t wake = wakeSignal();
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    Waiter& w = waiter();
    {
        std::lock_guard lock(w.mutex);
        if (w.wakes > 0) {
            --w.wakes;
            return Event::Woken;
        }
        w.waiting = true;
        w.thread = pthread_self();
    }
    const sigset_t set = waitedSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard lock(w.mutex);
        if (sig != kWakeSignal) {
            w.waiting = false;
            return Event::Interrupt;
        }
        if (w.wakes > 0) {
            --w.wakes;
            w.waiting = false;
            return Event::Woken;
        }
    }
}

void Interrupts::wake() {
    Waiter& w = waiter();
    std::lock_guard lock(w.mutex);
    ++w.wakes;
    if (w.waiting) pthread_kill(w.thread, kWakeSignal);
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
