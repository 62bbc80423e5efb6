#include "engine/input_handler.h"

#include <utility>

#include "engine/protocol.h"
#include "engine/run_state.h"

namespace vantrel {

namespace {

// Pacing notes are whole Note On messages: status plus two data bytes. A
// shorter message must not pass as one: as a word, "90 61" reads the same as
// ResendNote's "90 61 00".
constexpr std::size_t kPacingNoteSize = 3;

constexpr std::size_t kVersionHigh = 6;
constexpr std::size_t kVersionLow = 7;
constexpr std::size_t kMode = 8;

// A device answers with MIDI data bytes and one of the two modes; anything
// else only looks like an answer, and must not be shown or acted on.
bool isDeviceAnswer(std::span<const std::uint8_t> bytes) {
    const std::uint8_t mode = bytes[kMode];
    return bytes[kVersionHigh] < 0x80 && bytes[kVersionLow] < 0x80 &&
           (mode == kModeNormal || mode == kModeUpdate);
}

}  // namespace

void InputHandler::onInput(unsigned input, std::span<const std::uint8_t> bytes) {
    RunState* const state = state_;
    if (state == nullptr || bytes.empty() || input >= kMaxInputs) return;
    RunState& s = *state;
    // The message right after a reply-sent notice is the one that caused it.
    const bool answered = std::exchange(answered_[input], false);

    if (bytes.front() == kSysExStart) {
        const auto reply = matchProbeReply(bytes, model_);
        if (!reply) return;
        if (!isDeviceAnswer(bytes)) {
            std::uint32_t none = 0;
            s.firstOddReply.compare_exchange_strong(
                none, packOddReply(input, bytes[kVersionHigh], bytes[kVersionLow], bytes[kMode]));
            s.oddReplies.fetch_add(1);
            return;
        }
        const std::uint32_t window = s.probeWindow.load();
        const std::int64_t now = clock_.now().count();
        s.lastAnswerAt.store(now);
        s.answeredInputs.fetch_or(1u << input);
        s.replies.add({window, input, reply->mode, reply->version});
        s.lastVersion.store(reply->version);
        s.answersHeard.fetch_add(1);
        if (reply->mode == kModeUpdate) {
            s.updateInPort.store(input + 1);
            s.updateReplyWindow.store(window);
        } else {
            s.normalInPort.store(input + 1);
            s.normalReplyWindow.store(window);
        }
        // The worker closes the window before it looks at the ports; a reply
        // stored after that look would otherwise go unseen, neither taken nor
        // counted late.
        if (window == 0 || s.probeWindow.load() != window) {
            s.lateReplyAt.store(now);
            s.lateReplies.fetch_add(1);
        }
        return;
    }

    if (bytes.size() != kPacingNoteSize) return;
    if (loadWriteState(s) != WriteState::Writing) return;
    if (s.pacingInput.load() != input + 1) return;
    const std::uint32_t word = shortMessageWord(bytes);
    if (answered && (word == kResendNoteWord || word == kNextNoteWord)) {
        // Its packet has left already: the worker only takes note of it.
        s.repliesSent.fetch_add(1);
    } else if (word == kResendNoteWord) {
        storeSignal(s, DeviceSignal::Resend);
    } else if (word == kNextNoteWord) {
        storeSignal(s, DeviceSignal::Next);
    } else {
        return;
    }
    clock_.wake();
}

void InputHandler::onReplySent(unsigned input, std::size_t) {
    if (state_ == nullptr || input >= kMaxInputs) return;
    answered_[input] = true;
}

}  // namespace vantrel
