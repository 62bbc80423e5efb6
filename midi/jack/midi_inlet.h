#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include <jack/midiport.h>

#include "midi/jack/midi_ring.h"
#include "midi/jack/wake_counter.h"

namespace vantrel {

// What arrives on JACK input ports, carried off the process thread.
//
// The process callback copies each event of a port's buffer, with a tag,
// into a ring; a delivery thread of the inlet's own takes them out in order
// and hands each to the sink. The process side never locks or waits: the
// delivery thread sleeps on a wake counter that the process side bumps once
// per cycle that brought anything.
//
// Each event is one whole MIDI message (JACK does not split a SysEx into
// events, nor join messages), so it is passed on byte for byte: a Note On of
// velocity 0 stays a Note On. Dropped, and counted: a message longer than
// kMaxMessageBytes, and one that finds no room in the ring (never part of
// one). MIDI clock, time code and active sensing are left out, as the tool
// has no use for them and a device may send them many times a second.
class MidiInlet {
public:
    // Runs on the delivery thread; `bytes` are valid for the call only.
    using Sink = std::function<void(std::uint32_t tag, std::span<const std::uint8_t> bytes)>;

    static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
    // Many cycles' worth of full port buffers, so a delivery thread that the
    // machine keeps waiting a few milliseconds loses nothing.
    static constexpr std::size_t kRingBytes = 1024 * 1024;

    // Starts the delivery thread.
    explicit MidiInlet(Sink sink);
    // Stops the delivery thread: the sink is not running, and is not called
    // again, once this returns.
    ~MidiInlet();
    MidiInlet(const MidiInlet&) = delete;
    MidiInlet& operator=(const MidiInlet&) = delete;

    // Process thread: queues every event in a MIDI port's buffer with `tag`.
    void collect(void* portBuffer, std::uint32_t tag) noexcept {
        collect(portBuffer, tag, [](std::span<const std::uint8_t>) {});
    }
    // The same, showing each event to `before(bytes)` first, which may queue
    // messages of its own ahead of it (post()). `before` must be as safe on
    // the process thread as this is.
    template <class Before>
    void collect(void* portBuffer, std::uint32_t tag, Before&& before) noexcept {
        const jack_nframes_t count = jack_midi_get_event_count(portBuffer);
        for (jack_nframes_t k = 0; k < count; ++k) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, portBuffer, k) != 0 || event.size == 0) continue;
            if (leftOut(event.buffer[0])) continue;
            const std::span<const std::uint8_t> bytes{event.buffer, event.size};
            before(bytes);
            post(tag, bytes);
        }
    }
    // Process thread: queues one message with `tag`; false, and counted as
    // dropped, when it is too long or finds no room.
    bool post(std::uint32_t tag, std::span<const std::uint8_t> bytes) noexcept {
        if (bytes.size() > kMaxMessageBytes || !ring_.push(tag, bytes)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        collected_ = true;
        return true;
    }
    // Process thread, after a cycle's collect() calls: wakes the delivery
    // thread if anything was queued.
    void publish() noexcept;

    // Messages dropped so far.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void deliver();
    static bool leftOut(std::uint8_t status) {
        return status == kTimeCode || status == kClock || status == kActiveSensing;
    }

    static constexpr std::uint8_t kTimeCode = 0xF1;
    static constexpr std::uint8_t kClock = 0xF8;
    static constexpr std::uint8_t kActiveSensing = 0xFE;

    MidiRing ring_{kRingBytes};
    Sink sink_;
    WakeCounter arrived_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> dropped_{0};
    bool collected_ = false;  // process thread only
    std::thread thread_;      // last: runs over the members above
};

}  // namespace vantrel
