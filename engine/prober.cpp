/*
 * Sends Probes one output at a time and ties each answer the input handler stores to the Probe
 * whose window it came in. A send opens a fresh window number in the run state, pauses for the
 * reply wait, then closes the window before reading, so later answers are counted late. The run's
 * shots are kept to weigh new answers against earlier unanswered Probes. start() must precede
 * every other call, since they read state_.
 */
#include "engine/prober.h"

#include <algorithm>

#include "engine/format_line.h"
#include "engine/input_handler.h"
#include "engine/port_layer.h"
#include "engine/protocol.h"
#include "engine/run_state.h"
#include "engine/status.h"

namespace vantrel {

namespace {
std::int64_t milliseconds(Clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

Prober::Prober(PortLayer& ports, StatusSink& status, Clock& clock, const std::atomic<bool>& cancel)
    : ports_(ports), status_(status), clock_(clock), cancel_(cancel) {}

void Prober::start(RunState& state, const ModelId& model) {
    state_ = &state;
    model_ = model;
    // Example: a 10 ms round trip gives 50 + 2 × 10 = 70 ms; zero latency leaves 50 ms.
    wait_ = timing::kProbeReplyWait + timing::kLatencyMargin * ports_.roundTripLatency();
    lastWindow_ = 0;
    shots_.clear();
    late_ = 0;
    lateCounted_ = 0;
    refuted_ = false;
    heardCounted_ = 0;
    oddSaid_ = false;
    slowest_.reset();
}

void Prober::log(const std::string& line) {
    logLine(status_, clock_, line);
}

void Prober::logCause() {
    const std::string cause = ports_.lastError();
    if (!cause.empty()) log(cause);
}

bool Prober::stopped() const {
    return cancel_.load() || !ports_.stoppedReason().empty();
}

// Loops because waitUntil may return early on a wake; a cancel or stopped MIDI system ends it with
// false.
bool Prober::pause(Clock::Duration d) {
    const Clock::TimePoint deadline = clock_.now() + d;
    while (!stopped()) {
        if (clock_.now() >= deadline) return true;
        clock_.waitUntil(deadline);
    }
    return false;
}

unsigned Prober::listen(unsigned count) {
    unsigned opened = 0;
    for (unsigned i = 0; i < count; ++i) {
        // A failed input is only logged; the rest are still tried.
        if (ports_.openInput(i)) {
            ++opened;
            continue;
        }
        log(formatLine("Open MIDI In %d error", static_cast<int>(i)));
        logCause();
    }
    return opened;
}

void Prober::noteHeard() {
    const std::uint32_t heard = state_->answersHeard.load();
    // Answer counts are compared, not versions, so a repeat answer of the same version is still
    // shown.
    if (heard != heardCounted_) {
        heardCounted_ = heard;
        if (auto text = deviceVersionText(state_->lastVersion.load()))
            status_.showDeviceVersion(*text);
    }
    const std::uint32_t odd = state_->firstOddReply.load();
    // The handler keeps only the first odd reply, and oddSaid_ is reset by start(), so this is
    // said once per run.
    if (odd != 0 && !oddSaid_) {
        oddSaid_ = true;
        const unsigned input = (odd >> 24) & 0x7F;
        std::string bytes = "F0";
        for (const std::uint8_t b : model_) bytes += formatLine(" %02X", b);
        bytes +=
            formatLine(" %02X %02X %02X F7", (odd >> 16) & 0xFF, (odd >> 8) & 0xFF, odd & 0xFF);
        log("Unexpected message on input '" + ports_.inputName(input) + "': " + bytes +
            " is no device answer (its version or mode is not one a device sends); ignored");
    }
}

Prober::Shot Prober::send(unsigned output) {
    Shot shot;
    shot.output = output;
    // A window number of its own for this Probe; 0 means none is open.
    if (++lastWindow_ == 0) ++lastWindow_;
    shot.window = lastWindow_;
    shot.at = clock_.now();
    // Opened before sending, so an answer arriving while sendLong runs still lands in this window.
    state_->probeWindow.store(shot.window);
    if (ports_.sendLong(buildProbe(model_)) != 0) {
        state_->probeWindow.store(0);
        log(formatLine("Probe not sent on MIDI Out %d", static_cast<int>(output)));
        logCause();
        // Such a shot keeps sent as NotSent and is not recorded among the run's shots.
        ports_.closeOutput();
        return shot;
    }
    const bool waited = pause(wait_);
    // Closed before the answers are read: one that comes from now on is
    // late, and the handler counts it so.
    state_->probeWindow.store(0);
    noteHeard();
    shot.sent = waited ? Sent::Yes : Sent::Stopped;
    // A later refute() can clear this.
    shot.answered = !answersTo(shot).empty();
    shots_.push_back(shot);
    return shot;
}

Prober::Shot Prober::probe(unsigned output) {
    if (!ports_.openOutput(output)) {
        log(formatLine("Open MIDI Out %d error", static_cast<int>(output)));
        logCause();
        return {Sent::OpenFailed, output};
    }
    if (!pause(timing::kOutputOpenPause)) return {Sent::Stopped, output};
    return send(output);
}

Prober::Shot Prober::again(const Shot& shot) {
    return send(shot.output);
}

std::vector<ReplyRecord> Prober::answersTo(const Shot& shot) const {
    return state_->replies.inWindow(shot.window);
}

bool Prober::mayBeLate(const Shot& shot) const {
    // Any earlier or same-time shot in another window that had no answer of its own could be the
    // true source.
    return std::any_of(shots_.begin(), shots_.end(), [&shot](const Shot& earlier) {
        return earlier.window != shot.window && earlier.at <= shot.at && !earlier.answered;
    });
}

void Prober::untied(Clock::TimePoint arrived, Clock::TimePoint sentBefore) {
    const Shot* from = nullptr;
    // Takes the latest unanswered shot sent before sentBefore, the one the answer is least late
    // for.
    for (const Shot& s : shots_)
        if (!s.answered && s.at < sentBefore && (from == nullptr || s.at > from->at)) from = &s;
    if (from == nullptr) return;
    const Clock::Duration after = arrived - from->at;
    if (!slowest_ || after > *slowest_) slowest_ = after;
}

void Prober::refute(const Shot& shot) {
    refuted_ = true;
    for (Shot& s : shots_)
        if (s.window == shot.window) s.answered = false;
    // The answer came in the shot's window, from a Probe sent before it.
    const Clock::TimePoint arrived{state_->lastAnswerAt.load()};
    // Clamped into the shot's window, as the stored time may belong to a later answer.
    untied(std::clamp(arrived, shot.at, shot.at + wait_), shot.at);
}

bool Prober::linger(Clock::Duration d) {
    const bool waited = pause(d);
    noteHeard();
    return waited;
}

bool Prober::passWasSpoilt() {
    // Works on running totals; unsigned subtraction keeps the difference right across a wrap.
    const std::uint32_t late = state_->lateReplies.load();
    const bool cameLate = late != lateCounted_;
    late_ += late - lateCounted_;
    lateCounted_ = late;
    if (cameLate) {
        const Clock::TimePoint at{state_->lateReplyAt.load()};
        untied(at, at);
    }
    const bool spoilt = cameLate || refuted_;
    refuted_ = false;
    // The device answers, but slower than this wait: wait longer next time
    // instead of tying its answer to an output it did not come from.
    if (spoilt) wait_ = std::min<Clock::Duration>(2 * wait_, timing::kMaxProbeReplyWait);
    return spoilt;
}

std::string Prober::tooLateLine() const {
    // Falls back to the current wait when no untied answer was timed.
    return formatLine(
        "a device of this model answered %lld ms after its Probe: too late to tell which "
        "output it listens on",
        static_cast<long long>(milliseconds(slowest_.value_or(wait_))));
}

}  // namespace vantrel
