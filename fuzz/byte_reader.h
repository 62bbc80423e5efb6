#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::fuzz {

// Reads a fuzzer's input front to back. Past the end every read gives zeros
// (or nothing), so a short input is still a whole, valid script: what it does
// not say takes the plainest value.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }

    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }

    // Most significant byte first, so that seeds read naturally in a hex dump.
    std::uint16_t u16() {
        const std::uint16_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }

    // Up to `count` bytes; fewer at the end of the input.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = std::min(count, left());
        const std::span<const std::uint8_t> out(data_ + at_, n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace vantrel::fuzz
