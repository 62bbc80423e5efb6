#pragma once

#include "engine/clock.h"

namespace vantrel {

// Real time in a page, where nothing may block: every pause hands the page's
// one thread back to the browser (Asyncify), so that MIDI messages, clicks
// and timers run while the engine waits, and one of them may wake it.
//
// The engine's calls that pause must be entered through an asynchronous call
// from JavaScript (ccall with async), one at a time.
class WebClock final : public Clock {
public:
    TimePoint now() override;
    void sleepFor(Duration d) override;
    // Returns when the deadline passes or wake() is called, whichever comes
    // first; a wake() that came before the call makes it return at once.
    void waitUntil(TimePoint deadline) override;
    // From a MIDI message, a click or a timer, while the engine waits or not.
    void wake() override;

private:
    bool waiting_ = false;
    bool pending_ = false;
};

}  // namespace vantrel
