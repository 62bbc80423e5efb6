/*
 * Implements the tagged message queue over a jack_ringbuffer. push() writes a header and then the
 * bytes, and only afterwards advances pushed_. front() peeks the next header once pushed_ shows a
 * whole one, and popInto() or pop() removes that message and advances popped_. Each side sizes its
 * work from these two byte counters, not from libjack's own pointers.
 */
#include "midi/jack/midi_ring.h"

#include <jack/ringbuffer.h>

#include <cstring>
#include <limits>
#include <new>

namespace vantrel {

MidiRing::MidiRing(std::size_t bytes) : ring_(jack_ringbuffer_create(bytes)) {
    if (!ring_) throw std::bad_alloc();
    // Touched once here so the process thread never takes a page fault on
    // its first pass through the ring.
    std::memset(ring_->buf, 0, ring_->size);
    // Capacity is what libjack reports free in the empty buffer, which may differ from `bytes`.
    capacity_ = jack_ringbuffer_write_space(ring_);
}

MidiRing::~MidiRing() {
    jack_ringbuffer_free(ring_);
}

bool MidiRing::push(std::uint32_t tag, std::span<const std::uint8_t> bytes) noexcept {
    // The header keeps the size in 32 bits, so a longer message is refused rather than cut.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t need = sizeof(Header) + bytes.size();
    const std::size_t used =
        pushed_.load(std::memory_order_relaxed) - popped_.load(std::memory_order_acquire);
    // For example, with a capacity of 1000 and 990 bytes in use, a 3-byte message needs 8 + 3 = 11
    // bytes and is refused whole.
    if (need > capacity_ - used) return false;
    const Header header{tag, static_cast<std::uint32_t>(bytes.size())};
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&header), sizeof header);
    if (!bytes.empty())
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only now may the consumer look at the message.
    pushed_.fetch_add(need, std::memory_order_release);
    return true;
}

std::optional<MidiRing::Header> MidiRing::front() noexcept {
    const std::size_t queued =
        pushed_.load(std::memory_order_acquire) - popped_.load(std::memory_order_relaxed);
    if (queued < sizeof(Header)) return std::nullopt;
    // Only the header is peeked. It is kept in front_ so that popInto() and pop() know how many
    // bytes to remove.
    jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&front_), sizeof front_);
    return front_;
}

void MidiRing::popInto(std::uint8_t* out) noexcept {
    jack_ringbuffer_read_advance(ring_, sizeof(Header));
    if (front_.size != 0) jack_ringbuffer_read(ring_, reinterpret_cast<char*>(out), front_.size);
    // Only now may the producer write over the space.
    popped_.fetch_add(sizeof(Header) + front_.size, std::memory_order_release);
}

void MidiRing::pop() noexcept {
    // Skips the header and the body in one step, using the size that front() stored.
    jack_ringbuffer_read_advance(ring_, sizeof(Header) + front_.size);
    popped_.fetch_add(sizeof(Header) + front_.size, std::memory_order_release);
}

}  // namespace vantrel
