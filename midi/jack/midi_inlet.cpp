/*
 * Runs the inlet's delivery thread, which empties the ring that collect() fills on the process
 * thread and hands each message to the sink. Between passes it sleeps on the wake counter that
 * publish() bumps. The destructor sets the stop flag and bumps, so the thread wakes, empties the
 * ring once more and ends.
 */
#include "midi/jack/midi_inlet.h"

#include <jack/midiport.h>

#include <algorithm>
#include <vector>

namespace vantrel {

MidiInlet::MidiInlet(Sink sink) : sink_(std::move(sink)), thread_([this] { deliver(); }) {}

MidiInlet::~MidiInlet() {
    stopping_.store(true, std::memory_order_release);
    arrived_.bump();
    thread_.join();
}

void MidiInlet::publish() noexcept {
    if (!collected_) return;
    collected_ = false;
    arrived_.bump();
}

void MidiInlet::deliver() {
    std::vector<std::uint8_t> message(std::min(kMaxMessageBytes, ring_.maxMessage()));
    for (;;) {
        // Read before the ring is drained: a bump that lands after the ring looked empty has
        // changed the value, so waitChange() returns at once and no message waits a cycle.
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
