#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "midi/jack/midi_ring.h"

namespace vantrel {

class JackClient;

// Messages on their way out of a JACK output port.
//
// send() copies a message into a ring; the process callback moves queued
// messages into the port's buffer, in order, as many as the buffer takes,
// and leaves the rest for the next cycle. Producers are serialised by the
// caller; the process side never locks or waits.
//
// Each message carries the epoch it was sent in. discardQueued() starts a
// new epoch, and the process side throws away what is left of older ones:
// messages meant for one destination never leave towards the next.
class MidiOutlet {
public:
    static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
    // Room for a long burst of SysEx, and for the largest message.
    static constexpr std::size_t kRingBytes = 128 * 1024;
    // How long send() waits for room in a full ring.
    static constexpr std::chrono::milliseconds kFullWait{2000};
    // How long drain() waits for the ring to empty.
    static constexpr std::chrono::milliseconds kDrainWait{2000};
    // Cycles after the last message left the ring before it has surely been
    // read by the receiving client (in this cycle or, when the server runs
    // that client first, in the next).
    static constexpr unsigned kCarryCycles = 2;

    MidiOutlet() = default;
    MidiOutlet(const MidiOutlet&) = delete;
    MidiOutlet& operator=(const MidiOutlet&) = delete;

    // Queues the whole message and returns true. Waits, bounded, only while
    // the ring is full; false, with the reason in `why`, when the message can
    // never go out or the ring stayed full.
    bool send(std::span<const std::uint8_t> bytes, const JackClient& client, std::string& why);
    // Waits, bounded, until every queued message has left through the port
    // and been read on the other side. False when the wait ran out.
    bool drain(const JackClient& client);
    // Messages still queued are never written.
    void discardQueued() noexcept { epoch_.fetch_add(1, std::memory_order_release); }

    // Process thread, once per cycle: fills the output port's buffer.
    void writeCycle(void* portBuffer) noexcept;

    // Messages dropped so far: longer than any port buffer holds.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    MidiRing ring_{kRingBytes};
    std::atomic<std::uint32_t> epoch_{0};
    // The largest event an empty port buffer takes; 0 until the first cycle.
    std::atomic<std::size_t> maxEvent_{0};
    std::atomic<std::uint64_t> dropped_{0};
    bool sentSinceDrain_ = false;  // producer side only
};

}  // namespace vantrel
