/*
 * Drives the one WinMM output, opened with done_ as its callback event. A short message goes out
 * as one packed word; anything else is copied into the heap-held Outgoing, prepared and sent as
 * one long message, and release() then retries unpreparing it, waiting on done_ between tries,
 * until the driver lets go or the time-out passes. A message still held after a reset is left to
 * the driver and a fresh Outgoing takes its place.
 */
#include "midi/winmm/winmm_output.h"

#include <stdexcept>

#include "midi/winmm/input_messages.h"
#include "midi/winmm/winmm_text.h"

namespace vantrel::winmm {

namespace {

DWORD waitMilliseconds(std::chrono::milliseconds pause) {
    return static_cast<DWORD>(pause.count());
}

}  // namespace

// Wire time rounded up to whole milliseconds, doubled, plus the margin: 3 bytes give 1 ms and 1002
// ms in all, 256 bytes give 82 ms and 1164 ms.
std::chrono::milliseconds sendTimeout(std::size_t length) {
    using std::chrono::milliseconds;
    const auto wire = milliseconds{(length * 1000 + kWireBytesPerSecond - 1) / kWireBytesPerSecond};
    return kSendTimeoutMargin + wire * kWireTimeFactor;
}

OutputPort::OutputPort() : outgoing_(std::make_unique<Outgoing>()) {
    // Auto-reset and unset at first, so each wait is ended by one set.
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done_) throw std::runtime_error("cannot make an event for MIDI output");
}

OutputPort::~OutputPort() {
    close();
    CloseHandle(done_);
}

bool OutputPort::open(unsigned number, const std::string& name, std::string& error) {
    close();
    HMIDIOUT handle = nullptr;
    const MMRESULT opened =
        midiOutOpen(&handle, number, reinterpret_cast<DWORD_PTR>(done_), 0, CALLBACK_EVENT);
    if (opened != MMSYSERR_NOERROR) {
        error = "cannot open MIDI output '" + name + "': " + outputErrorText(opened);
        return false;
    }
    handle_ = handle;
    name_ = name;
    return true;
}

void OutputPort::close() {
    if (!handle_) return;
    // Every send has finished before it returned; a reset only matters when
    // one was given up.
    if (midiOutClose(handle_) == MIDIERR_STILLPLAYING) {
        midiOutReset(handle_);
        midiOutClose(handle_);
    }
    handle_ = nullptr;
}

bool OutputPort::send(std::span<const std::uint8_t> bytes, std::string& error) {
    if (!handle_) {
        error = "no MIDI output is open";
        return false;
    }
    if (bytes.empty()) {
        error = "an empty message cannot be sent";
        return false;
    }
    if (const auto word = packShortMessage(bytes)) {
        const MMRESULT sent = midiOutShortMsg(handle_, *word);
        if (sent == MMSYSERR_NOERROR) return true;
        error = "MIDI output '" + name_ + "' could not send: " + outputErrorText(sent);
        return false;
    }

    // Our own copy: if the driver never lets go of it, the caller's bytes are
    // still free to go.
    Outgoing& out = *outgoing_;
    out.bytes.assign(bytes.begin(), bytes.end());
    // Cleared each time so no flags remain from the earlier prepare.
    out.header = MIDIHDR{};
    out.header.lpData = out.bytes.data();
    out.header.dwBufferLength = static_cast<DWORD>(out.bytes.size());
    out.header.dwBytesRecorded = static_cast<DWORD>(out.bytes.size());
    const MMRESULT prepared = midiOutPrepareHeader(handle_, &out.header, sizeof out.header);
    if (prepared != MMSYSERR_NOERROR) {
        error = "MIDI output '" + name_ + "' refused the message: " + outputErrorText(prepared);
        return false;
    }
    // Clears a set left by the open or an earlier message, so the wait is for this one.
    ResetEvent(done_);
    const MMRESULT sent = midiOutLongMsg(handle_, &out.header, sizeof out.header);

    const auto timeout = sendTimeout(bytes.size());
    if (!release(timeout)) {
        // Cut short; the reset hands the descriptor back.
        midiOutReset(handle_);
        if (!release(timeout)) {
            static_cast<void>(outgoing_.release());  // the driver still reads it
            outgoing_ = std::make_unique<Outgoing>();
        }
        error = "MIDI output '" + name_ + "' did not finish sending within " +
                std::to_string(timeout.count()) + " ms";
        return false;
    }
    // Checked only after release(), so the descriptor is unprepared first even when the send
    // failed.
    if (sent != MMSYSERR_NOERROR) {
        error = "MIDI output '" + name_ + "' could not send: " + outputErrorText(sent);
        return false;
    }
    return true;
}

bool OutputPort::release(std::chrono::milliseconds timeout) {
    Outgoing& out = *outgoing_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Unpreparing is refused with MIDIERR_STILLPLAYING while the driver holds the message; success
    // means it is done.
    while (midiOutUnprepareHeader(handle_, &out.header, sizeof out.header) ==
           MIDIERR_STILLPLAYING) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The driver sets the event when the message is done; the pause bounds
        // the wait on a driver that does not.
        WaitForSingleObject(done_, waitMilliseconds(kSendRetryPause));
    }
    return true;
}

}  // namespace vantrel::winmm
