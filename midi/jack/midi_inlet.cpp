#include "midi/jack/midi_inlet.h"

#include <jack/midiport.h>

#include <algorithm>
#include <vector>

namespace vantrel {

namespace {

constexpr std::uint8_t kTimeCode = 0xF1;
constexpr std::uint8_t kClock = 0xF8;
constexpr std::uint8_t kActiveSensing = 0xFE;

bool leftOut(const jack_midi_event_t& event) {
    const std::uint8_t status = event.buffer[0];
    return status == kTimeCode || status == kClock || status == kActiveSensing;
}

}  // namespace

MidiInlet::MidiInlet(Sink sink) : sink_(std::move(sink)), thread_([this] { deliver(); }) {}

MidiInlet::~MidiInlet() {
    stopping_.store(true, std::memory_order_release);
    arrived_.bump();
    thread_.join();
}

void MidiInlet::collect(void* portBuffer, std::uint32_t tag) noexcept {
    const jack_nframes_t count = jack_midi_get_event_count(portBuffer);
    for (jack_nframes_t k = 0; k < count; ++k) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, portBuffer, k) != 0 || event.size == 0) continue;
        if (leftOut(event)) continue;
        if (event.size > kMaxMessageBytes || !ring_.push(tag, {event.buffer, event.size})) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        collected_ = true;
    }
}

void MidiInlet::publish() noexcept {
    if (!collected_) return;
    collected_ = false;
    arrived_.bump();
}

void MidiInlet::deliver() {
    std::vector<std::uint8_t> message(std::min(kMaxMessageBytes, ring_.maxMessage()));
    for (;;) {
        const std::uint32_t seen = arrived_.value();
        while (const auto header = ring_.front()) {
            ring_.popInto(message.data());
            sink_(header->tag, {message.data(), header->size});
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        arrived_.waitChange(seen);
    }
}

}  // namespace vantrel
