/*
 * Moves messages from a producer, through the ring, into the output port. send() checks the length
 * and pushes, waiting one process cycle at a time while the ring is full. On the process thread,
 * writeCycle() copies the queued messages of the current epoch into the port buffer and publishes
 * the port's largest event size, which send() then uses as a limit. drain() waits for the ring to
 * empty and then for the receiver to read.
 */
#include "midi/jack/midi_outlet.h"

#include <jack/midiport.h>

#include <algorithm>

#include "midi/jack/jack_client.h"

namespace vantrel {

bool MidiOutlet::send(std::span<const std::uint8_t> bytes, const JackClient& client,
                      std::string& why) {
    if (bytes.empty()) {
        why = "there is no message to send";
        return false;
    }
    // The limit is the smallest of the class cap, what the empty ring holds and, once a cycle has
    // run, the port's largest event; before the first cycle maxEvent_ reads 0 and is skipped.
    std::size_t limit = std::min(kMaxMessageBytes, ring_.maxMessage());
    if (const std::size_t portLimit = maxEvent_.load(std::memory_order_relaxed))
        limit = std::min(limit, portLimit);
    if (bytes.size() > limit) {
        why = "a message of " + std::to_string(bytes.size()) + " bytes is longer than the " +
              std::to_string(limit) + " that JACK carries here";
        return false;
    }
    // Read once: if discardQueued() starts a new epoch while this waits, the message keeps the old
    // tag and writeCycle() throws it away.
    const std::uint32_t epoch = epoch_.load(std::memory_order_relaxed);
    const auto deadline = JackClient::Clock::now() + kFullWait;
    for (;;) {
        // Taken before the push, so a cycle that frees room between a failed push and the wait
        // still counts as a change, and the wait returns.
        const std::uint32_t seen = client.cycles();
        if (ring_.push(epoch, bytes)) {
            sentSinceDrain_ = true;
            return true;
        }
        if (client.serverGone()) {
            why = "the JACK server has shut down";
            return false;
        }
        // Each cycle takes messages out of the ring.
        if (!client.awaitCycleAfter(seen, deadline)) {
            why = client.serverGone() ? "the JACK server has shut down"
                                      : "the JACK output queue stayed full for " +
                                            std::to_string(kFullWait.count()) + " ms";
            return false;
        }
    }
}

bool MidiOutlet::drain(const JackClient& client) {
    if (!sentSinceDrain_) return true;
    const auto deadline = JackClient::Clock::now() + kDrainWait;
    for (;;) {
        const std::uint32_t seen = client.cycles();
        if (ring_.empty()) break;
        if (!client.awaitCycleAfter(seen, deadline)) return false;
    }
    sentSinceDrain_ = false;
    // An empty ring only means the messages reached our port buffer; the extra cycles give the
    // receiving client its turn to read them.
    return client.awaitCycles(kCarryCycles, kDrainWait);
}

void MidiOutlet::writeCycle(void* portBuffer) noexcept {
    jack_midi_clear_buffer(portBuffer);
    const std::size_t room = jack_midi_max_event_size(portBuffer);
    maxEvent_.store(room, std::memory_order_relaxed);
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
    while (const auto header = ring_.front()) {
        // Left over from before a discardQueued(): removed unread.
        if (header->tag != epoch) {
            ring_.pop();
            continue;
        }
        // Too long even for an empty buffer: it would block the queue for good.
        if (header->size > room) {
            ring_.pop();
            dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Every event is placed at the cycle's first frame.
        jack_midi_data_t* event = jack_midi_event_reserve(portBuffer, 0, header->size);
        if (!event) break;  // this cycle's buffer is full: the rest go next cycle, in order
        ring_.popInto(event);
    }
}

}  // namespace vantrel
