#include "web/web_clock.h"

#include <emscripten.h>

#include <chrono>

extern "C" {
// web/library_vantrel.js. Suspends the calling C++ code until `ms` have passed
// or, when `wakeable`, vantrel_clock_wake() is called; the browser runs
// everything else meanwhile. A timer, not a loop: nothing runs while nothing
// happens.
void vantrel_clock_wait(double ms, int wakeable);
void vantrel_clock_wake();
}

namespace vantrel {
namespace {

double toMilliseconds(Clock::Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

Clock::TimePoint WebClock::now() {
    // performance.now(): monotonic, from the page's start.
    return std::chrono::duration_cast<TimePoint>(
        std::chrono::duration<double, std::milli>(emscripten_get_now()));
}

void WebClock::sleepFor(Duration d) {
    if (d <= Duration::zero()) return;
    vantrel_clock_wait(toMilliseconds(d), 0);
}

void WebClock::waitUntil(TimePoint deadline) {
    if (pending_) {
        pending_ = false;
        return;
    }
    const Duration left = deadline - now();
    if (left <= Duration::zero()) return;
    waiting_ = true;
    vantrel_clock_wait(toMilliseconds(left), 1);
    waiting_ = false;
}

void WebClock::wake() {
    if (waiting_)
        vantrel_clock_wake();
    else
        pending_ = true;
}

}  // namespace vantrel
