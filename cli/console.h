#pragma once

#include <cstdio>

namespace vantrel {

// Ctrl-C, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and closing the
// console) as events that one thread waits for, rather than a handler that
// breaks into whatever is running: a device half way through an update must
// be left by closing its ports in order, never by dying.
//
// Make one first thing in main, before any thread starts, so that every
// thread made afterwards leaves these events to the waiter. Only these are
// held back: every other signal keeps its usual effect. A closed pipe is
// never fatal either: its write fails and the program goes on.
class Interrupts {
public:
    enum class Event { Interrupt, Woken };

    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Returns at the next interrupt, or at a wake() (also one made before).
    // One thread waits at a time.
    Event wait();
    // Ends a wait() now or the next one. Any thread.
    void wake();
    // The program has finished cleaning up: a console that is being closed
    // may take the process now.
    void done();
};

// Whether `stream` is a terminal, and how many columns the terminal on
// standard error has now (0 when it cannot tell).
bool isTerminal(std::FILE* stream);
unsigned terminalColumns();

}  // namespace vantrel
