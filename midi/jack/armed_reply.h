#pragma once

#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "midi/backend.h"
#include "midi/jack/wake_counter.h"

namespace vantrel {

// One output's armed reply (see MidiBackend::armReply), shared between the
// worker that arms it and JACK's process thread that sends it.
//
// The bytes live in fixed buffers of this object, so the process thread
// neither allocates nor locks. Who may touch them is one atomic state:
// Idle and Fired belong to the worker, Armed to whichever side claims it;
// the process thread claims it (Busy) for the few comparisons and copies of
// one event and gives it back Armed or Fired. The worker takes an arming
// back by moving Armed to Idle, or by reading Fired; it finds Busy only when
// an event from the armed input is being looked at that very moment, and
// then sleeps until the process thread gives it back.
class ArmedReply {
public:
    static constexpr std::size_t kMaxCases = 2;
    // Room for a trigger and a reply each: a pacing note and a DataPacket
    // fit many times over.
    static constexpr std::size_t kMaxBytes = 256;
    // How long disarm() waits for a process callback that holds the arming.
    // One callback looks at one event in microseconds; only a process
    // thread stopped in the middle of a cycle (the server stopped) takes
    // longer, and then no reply leaves either.
    static constexpr std::chrono::milliseconds kReleaseWait{1000};

    // Worker: arms for messages tagged `session`. False when a case does
    // not fit, or when an earlier arming has not been taken back (or was
    // given up on, see kReleaseWait).
    bool arm(std::uint32_t session, std::span<const MidiBackend::ArmedCase> cases);
    // Worker: takes the arming back; the case whose reply left, if one did.
    std::optional<std::size_t> disarm();

    // Process thread, for each event from an input tagged `session`: when
    // the arming is for that input and the event equals a trigger, writes
    // that case's reply into `outBuffer` (a JACK MIDI port buffer of this
    // cycle), calls `sent(which, reply)` (still holding the bytes) and
    // spends the arming. Does nothing when the reply does not fit in the
    // buffer: the arming stays, and the request goes to the worker as any.
    template <class Sent>
    void offer(std::uint32_t session, std::span<const std::uint8_t> event, void* outBuffer,
               Sent&& sent) noexcept {
        if (state_.load(std::memory_order_acquire) != kArmed ||
            session_.load(std::memory_order_relaxed) != session ||
            abandoned_.load(std::memory_order_relaxed))
            return;
        std::uint32_t expected = kArmed;
        if (!state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return;
        std::uint32_t after = kArmed;
        for (std::size_t k = 0; k < count_; ++k) {
            const Case& c = cases_[k];
            if (event.size() != c.triggerSize ||
                std::memcmp(event.data(), c.trigger.data(), event.size()) != 0)
                continue;
            if (jack_midi_data_t* out = jack_midi_event_reserve(outBuffer, 0, c.replySize)) {
                std::memcpy(out, c.reply.data(), c.replySize);
                sent(k, std::span<const std::uint8_t>(c.reply.data(), c.replySize));
                after = kFired + static_cast<std::uint32_t>(k);
            }
            break;
        }
        state_.store(after, std::memory_order_release);
        released_.bump();
    }

private:
    static constexpr std::uint32_t kIdle = 0;
    static constexpr std::uint32_t kArmed = 1;
    static constexpr std::uint32_t kBusy = 2;
    static constexpr std::uint32_t kFired = 3;  // + the case

    struct Case {
        std::array<std::uint8_t, kMaxBytes> trigger{};
        std::array<std::uint8_t, kMaxBytes> reply{};
        std::size_t triggerSize = 0;
        std::size_t replySize = 0;
    };

    std::atomic<std::uint32_t> state_{kIdle};
    std::atomic<std::uint32_t> session_{0};
    std::array<Case, kMaxCases> cases_{};  // see the state for who may touch them
    std::size_t count_ = 0;
    WakeCounter released_;
    // Set when disarm() gave up waiting: that arming never fires again, and
    // nothing is armed any more.
    std::atomic<bool> abandoned_{false};
};

}  // namespace vantrel
