/*
 * Implements Interrupts on Windows with a console control handler that counts events into shared
 * state, and a condition variable that wait() sleeps on. The handler runs on a thread of the
 * system's, adds one to the interrupt count and wakes the waiter. For close, logoff and shutdown
 * it then holds that thread until done() is called or kCloseGrace runs out. wait() takes
 * interrupts before wakes, so an interrupt that comes alongside a wake is reported first.
 */
#include <windows.h>

#include <io.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cli/console.h"

namespace vantrel {

namespace {

// Windows ends a process a few seconds after its console is closed; the
// handler holds it this long at most for the ports to be closed in order.
constexpr std::chrono::milliseconds kCloseGrace{4500};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned interrupts = 0;
    unsigned wakes = 0;
    // Set by done(); only the handler's wait on a closing console reads it.
    bool done = false;
};

Shared& shared() {
    static Shared s;
    return s;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    Shared& s = shared();
    {
        std::lock_guard lock(s.mutex);
        ++s.interrupts;
    }
    s.changed.notify_all();
    // Only the closing events are held, because the process ends once the handler returns for
    // them; Ctrl-C and Ctrl-Break return at once.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock lock(s.mutex);
        s.changed.wait_for(lock, kCloseGrace, [&s] { return s.done; });
    }
    // TRUE marks the event as handled, so Ctrl-C and Ctrl-Break do not end the process.
    return TRUE;
}

}  // namespace

Interrupts::Interrupts() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

Interrupts::~Interrupts() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

Interrupts::Event Interrupts::wait() {
    Shared& s = shared();
    std::unique_lock lock(s.mutex);
    // These are counts rather than flags: two Ctrl-C presses before the waiter runs give two
    // Interrupt results from two calls.
    s.changed.wait(lock, [&s] { return s.interrupts > 0 || s.wakes > 0; });
    if (s.interrupts > 0) {
        --s.interrupts;
        return Event::Interrupt;
    }
    --s.wakes;
    return Event::Woken;
}

void Interrupts::wake() {
    Shared& s = shared();
    {
        std::lock_guard lock(s.mutex);
        ++s.wakes;
    }
    s.changed.notify_all();
}

void Interrupts::done() {
    Shared& s = shared();
    {
        std::lock_guard lock(s.mutex);
        s.done = true;
    }
    s.changed.notify_all();
}

bool isTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

unsigned terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace vantrel
