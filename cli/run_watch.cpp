/*
 * Each class starts its thread in its constructor and joins it in its destructor. The watcher
 * cancels on the first interrupt and only reports on later ones. The ticker calls its function
 * under mutex_ every kInterval until the destructor sets stop_.
 */
#include "cli/run_watch.h"

#include <utility>

namespace vantrel::cli {

InterruptWatcher::InterruptWatcher(Interrupts& interrupts, std::function<void()> cancel, Say say)
    : interrupts_(interrupts),
      cancel_(std::move(cancel)),
      say_(std::move(say)),
      thread_([this] { watch(); }) {}

InterruptWatcher::~InterruptWatcher() {
    // The watch loop ends only on an event other than Interrupt; waking it first lets join return.
    interrupts_.wake();
    thread_.join();
}

void InterruptWatcher::watch() {
    bool interrupted = false;
    while (interrupts_.wait() == Interrupts::Event::Interrupt) {
        if (!interrupted) {
            interrupted = true;
            say_("Interrupted: stopping the run...");
            cancel_();
        } else {
            say_("Still stopping: waiting for the MIDI ports to close.");
        }
    }
}

Ticker::Ticker(std::function<void()> tick) : tick_(std::move(tick)), thread_([this] { run(); }) {}

Ticker::~Ticker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Ticker::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kInterval, [this] { return stop_; })) tick_();
}

}  // namespace vantrel::cli
