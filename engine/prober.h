#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/reply_log.h"
#include "engine/types.h"

namespace vantrel {

class PortLayer;
class StatusSink;
struct RunState;

namespace timing {
inline constexpr std::chrono::milliseconds kOutputOpenPause{10};
inline constexpr std::chrono::milliseconds kProbeReplyWait{50};
// Where the transport itself takes a while (JACK moves MIDI once per period),
// the reply wait is the device's 50 ms plus this many times the transport's
// round trip, so that a device answering in time is heard in time.
inline constexpr unsigned kLatencyMargin = 2;
// After a pass whose answers could not all be tied to one Probe, the next
// pass waits twice as long, up to this.
inline constexpr std::chrono::milliseconds kMaxProbeReplyWait{1000};
// How long a scan keeps its inputs listening after its last Probe: as long as
// the longest wait, so that every answer a later pass could still tie to an
// output is heard, and counted late.
inline constexpr std::chrono::milliseconds kLateAnswerListen = kMaxProbeReplyWait;
}  // namespace timing

// Sends Probes for one run or one scan, and ties each answer to the Probe it
// answers. Every Probe has a window of its own; an answer counts for the
// output whose window it came in. That is only sure when no earlier Probe of
// the run may still be answered late: otherwise the caller asks again
// (again()), on that output alone, before it believes the answer. Answers
// that came outside every window, or that the second asking did not bear
// out, spoil the pass: the wait grows, and the next pass tries again.
//
// Runs on the worker thread; the input handler fills the run state.
class Prober {
public:
    Prober(PortLayer& ports, StatusSink& status, Clock& clock, const std::atomic<bool>& cancel);

    // Before the first pass of a run or a scan, with its fresh state.
    void start(RunState& state, const ModelId& model);

    // A pause that a cancel or a stopped MIDI system cuts short; false then.
    bool pause(Clock::Duration d);
    bool stopped() const;

    // Opens inputs 0 .. count - 1, saying which do not open; how many did.
    unsigned listen(unsigned count);

    enum class Sent { Yes, OpenFailed, NotSent, Stopped };
    struct Shot {
        Sent sent = Sent::NotSent;
        unsigned output = 0;
        std::uint32_t window = 0;
        Clock::TimePoint at{};
        bool answered = false;
    };
    // Opens `output`, pauses, sends the Probe in a window of its own and
    // waits for answers. The output stays open unless the open or the send
    // failed (each is said in the log with the MIDI system's reason).
    Shot probe(unsigned output);
    // Sends the Probe once more on the output `shot` left open, in a new
    // window, and waits again.
    Shot again(const Shot& shot);
    // The device answers that came in the shot's window, in the order they
    // came.
    std::vector<ReplyRecord> answersTo(const Shot& shot) const;
    // True when an answer in the shot's window may be a late answer to an
    // earlier Probe of this run that had none in its own window.
    bool mayBeLate(const Shot& shot) const;
    // An answer that again() did not bear out: it came from elsewhere.
    void refute(const Shot& shot);

    // Keeps the inputs listening for `d`, so that late answers to the last
    // Probes are counted. False when cut short.
    bool linger(Clock::Duration d);
    // After a pass: true when an answer came outside its window or was
    // refuted since the last call. The next pass then waits longer.
    bool passWasSpoilt();

    Clock::Duration wait() const { return wait_; }
    std::uint32_t lateReplies() const { return late_; }
    // How long after its Probe the slowest answer that could not be tied to
    // an output came; none when every answer was tied.
    std::optional<Clock::Duration> slowestUntied() const { return slowest_; }

    // "a device of this model answered N ms after its Probe: too late to
    // tell which output it listens on".
    std::string tooLateLine() const;

private:
    Shot send(unsigned output);
    void log(const std::string& line);
    void logCause();
    // Shows the version of the last answer heard, and says once what only
    // looked like an answer.
    void noteHeard();
    // Notes an answer that came at `arrived` and could not be tied to an
    // output: it answers a Probe sent before `sentBefore` that had no answer,
    // the last of which it is at the least late for.
    void untied(Clock::TimePoint arrived, Clock::TimePoint sentBefore);

    PortLayer& ports_;
    StatusSink& status_;
    Clock& clock_;
    const std::atomic<bool>& cancel_;
    RunState* state_ = nullptr;
    ModelId model_{};
    Clock::Duration wait_{};
    std::uint32_t lastWindow_ = 0;
    std::vector<Shot> shots_;  // of the run
    std::uint32_t late_ = 0;
    std::uint32_t lateCounted_ = 0;
    bool refuted_ = false;
    std::uint32_t heardCounted_ = 0;
    bool oddSaid_ = false;
    std::optional<Clock::Duration> slowest_;
};

}  // namespace vantrel
