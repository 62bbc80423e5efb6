#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <jack/ringbuffer.h>

namespace vantrel {

// A queue of whole MIDI messages from one producer thread to one consumer
// thread, over a jack_ringbuffer: neither side locks, allocates or blocks, so
// either may be JACK's process thread. Each message is queued with a tag (an
// input's session, an output's epoch) that the consumer reads back with it.
//
// A message goes in whole or not at all: the consumer never sees part of one.
// Each side also keeps a count of the bytes it has moved, published with
// release/acquire ordering; a side trusts only what the other has published,
// which is what orders the copies into and out of the ring for every
// observer (ThreadSanitizer included, which cannot see inside libjack).
class MidiRing {
public:
    struct Header {
        std::uint32_t tag = 0;
        std::uint32_t size = 0;
    };

    // Room for about `bytes` bytes of messages and their headers (libjack
    // rounds up to a power of two and keeps one byte free). Throws
    // std::bad_alloc when the memory cannot be had.
    explicit MidiRing(std::size_t bytes);
    ~MidiRing();
    MidiRing(const MidiRing&) = delete;
    MidiRing& operator=(const MidiRing&) = delete;

    // The largest message the empty ring holds.
    std::size_t maxMessage() const {
        return capacity_ > sizeof(Header) ? capacity_ - sizeof(Header) : 0;
    }

    // Producer: queues the whole message and returns true, or, when there is
    // not room for all of it now, queues nothing and returns false.
    bool push(std::uint32_t tag, std::span<const std::uint8_t> bytes) noexcept;

    // Consumer: the header of the oldest queued message, if any.
    std::optional<Header> front() noexcept;
    // Consumer, after front() gave a header: copies that message's bytes to
    // `out` (room for header.size bytes) and removes it.
    void popInto(std::uint8_t* out) noexcept;
    // Consumer, after front() gave a header: removes that message unread.
    void pop() noexcept;

    // Any thread: true when every message pushed has been removed.
    bool empty() const noexcept {
        return popped_.load(std::memory_order_acquire) == pushed_.load(std::memory_order_acquire);
    }

private:
    jack_ringbuffer_t* ring_ = nullptr;
    std::size_t capacity_ = 0;
    std::atomic<std::size_t> pushed_{0};  // bytes ever queued, headers included
    std::atomic<std::size_t> popped_{0};  // bytes ever removed
    Header front_{};                      // the consumer's last front()
};

}  // namespace vantrel
