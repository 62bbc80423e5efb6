#include "midi/sysex_joiner.h"

namespace vantrel {
namespace {

constexpr std::uint8_t kSysexStart = 0xF0;
constexpr std::uint8_t kSysexEnd = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

}  // namespace

void SysexJoiner::drop() {
    held_.clear();
    joining_ = false;
    overflowed_ = false;
}

void SysexJoiner::feed(std::span<const std::uint8_t> bytes, const Emit& emit) {
    if (bytes.empty()) return;
    // Not inside a SysEx, and this is not the start of one left open: a
    // whole message, handed on as it came.
    if (!joining_ && !(bytes.front() == kSysexStart && bytes.back() != kSysexEnd)) {
        emit(bytes);
        return;
    }
    // A new message while a SysEx was still open ends the open one unfinished.
    if (joining_ && bytes.front() >= 0x80 && bytes.front() < kFirstRealTime &&
        bytes.front() != kSysexEnd) {
        drop();
        feed(bytes, emit);
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= kFirstRealTime) {
            emit(bytes.subspan(i, 1));
            continue;
        }
        if (b == kSysexStart) {
            drop();
            joining_ = true;
        } else if (!joining_) {
            // Data or status bytes after an F7 in the same piece: not ours to
            // guess at; hand the rest on whole.
            emit(bytes.subspan(i));
            return;
        } else if (b >= 0x80 && b != kSysexEnd) {
            // A status byte inside the SysEx: it was cut short.
            drop();
            emit(bytes.subspan(i));
            return;
        }
        if (!overflowed_) {
            if (held_.size() < kMaxJoinedSysexBytes) {
                held_.push_back(b);
            } else {
                held_.clear();
                overflowed_ = true;
            }
        }
        if (b == kSysexEnd) {
            if (!overflowed_) emit(held_);
            drop();
        }
    }
}

}  // namespace vantrel
