/*
 * Keeps the open WinMM inputs by device number and runs one delivery thread that drains the events
 * the driver callback puts in events_. open() attaches the number to the queue, opens the device,
 * prepares and queues its buffers and starts it. deliverOne() copies bytes out and queues buffers
 * again under mutex_, and hand() then calls the handler holding handlerMutex_ only. close() marks
 * the input closing under both locks, resets it, waits on buffersBack_ until the delivery thread
 * has seen every buffer back, then unprepares and closes. handlerMutex_ is always taken before
 * mutex_.
 */
#include "midi/winmm/winmm_inputs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "midi/winmm/input_messages.h"
#include "midi/winmm/winmm_text.h"

namespace vantrel::winmm {

struct InputPorts::Input {
    unsigned number = 0;
    std::uint64_t serial = 0;  // tells this open from an earlier one of the same number
    HMIDIIN handle = nullptr;
    MidiBackend::InputHandler handler;
    std::array<std::array<char, kReceiveBufferBytes>, kReceiveBuffers> buffers{};
    std::array<MIDIHDR, kReceiveBuffers> headers{};
    std::array<bool, kReceiveBuffers> prepared{};  // the opening thread's alone
    // Guarded by the ports' mutex from here on.
    std::array<bool, kReceiveBuffers> queued{};
    bool closing = false;
    SysExAssembler assembler;
};

// The thread starts here; delivery_ is declared after every member it uses, so those are already
// constructed.
InputPorts::InputPorts() : delivery_([this] { deliveryLoop(); }) {}

// Inputs are closed while the thread still runs, since close() relies on it to mark buffers back;
// the event then wakes the loop so it sees stopping_.
InputPorts::~InputPorts() {
    closeAll();
    stopping_.store(true);
    SetEvent(events_.readyEvent());
    delivery_.join();
}

bool InputPorts::open(unsigned number, const std::string& name, MidiBackend::InputHandler handler,
                      std::string& error) {
    // Held by unique_ptr so its headers and buffers keep their address while the map changes: the
    // driver keeps pointers to them.
    auto input = std::make_unique<Input>();
    input->number = number;
    input->handler = std::move(handler);
    {
        std::lock_guard lock(mutex_);
        if (inputs_.contains(number) || !events_.attach(number, kReceiveBuffers)) {
            error = "MIDI input '" + name + "' is already open in this program";
            return false;
        }
        input->serial = nextSerial_++;
    }

    HMIDIIN handle = nullptr;
    // The device number is the callback's instance value, so every event names its input.
    const MMRESULT opened =
        midiInOpen(&handle, number, reinterpret_cast<DWORD_PTR>(&InputEventQueue::inputProc),
                   number, CALLBACK_FUNCTION);
    if (opened != MMSYSERR_NOERROR) {
        std::lock_guard lock(mutex_);
        events_.detach(number);
        error = "cannot open MIDI input '" + name + "': " + inputErrorText(opened);
        return false;
    }
    input->handle = handle;

    // Every header is tried even after one fails, and prepared[] records each, so unprepareAll()
    // touches only the prepared ones.
    bool prepared = true;
    for (unsigned k = 0; k < kReceiveBuffers; ++k) {
        MIDIHDR& header = input->headers[k];
        header.lpData = input->buffers[k].data();
        header.dwBufferLength = kReceiveBufferBytes;
        input->prepared[k] =
            midiInPrepareHeader(handle, &header, sizeof header) == MMSYSERR_NOERROR;
        prepared = prepared && input->prepared[k];
    }

    std::lock_guard lock(mutex_);
    Input& in = *input;
    // In the map before any buffer is queued, so an event for a returned buffer finds its input.
    inputs_[number] = std::move(input);
    // Without every buffer the input is left open and silent, not started.
    if (!prepared) return true;
    // Queued under the lock, so that a buffer coming straight back is seen queued.
    for (unsigned k = 0; k < kReceiveBuffers; ++k)
        in.queued[k] =
            midiInAddBuffer(handle, &in.headers[k], sizeof in.headers[k]) == MMSYSERR_NOERROR;
    midiInStart(handle);
    return true;
}

void InputPorts::close(unsigned number) {
    Input* input = nullptr;
    {
        // Waits for a running handler to finish; once closing is set, hand() turns away every
        // later call for this input.
        std::lock_guard handlers(handlerMutex_);
        std::lock_guard lock(mutex_);
        const auto it = inputs_.find(number);
        if (it == inputs_.end()) return;
        input = it->second.get();
        input->closing = true;
    }
    // No handler runs for this input from here on. The reset hands every queued
    // buffer back through the callback, and the delivery thread marks it back.
    midiInStop(input->handle);
    midiInReset(input->handle);
    bool back = false;
    {
        std::unique_lock lock(mutex_);
        // False when a buffer is still queued after kBufferReturnTimeout; takeBuffer() clears
        // queued and notifies while closing.
        back = buffersBack_.wait_for(lock, kBufferReturnTimeout, [input] {
            return std::none_of(input->queued.begin(), input->queued.end(),
                                [](bool queued) { return queued; });
        });
    }
    // Never unprepared while the driver holds it: that is refused for as long.
    const bool released = back && unprepareAll(*input);
    const bool closed = midiInClose(input->handle) == MMSYSERR_NOERROR;

    std::unique_ptr<Input> owned;
    {
        std::lock_guard lock(mutex_);
        // Only now out of the map, so events popped during the wait still found the input.
        events_.detach(number);
        const auto it = inputs_.find(number);
        owned = std::move(it->second);
        inputs_.erase(it);
    }
    // A driver that kept a buffer may still write into it, so its memory is
    // never given back.
    if (!released || !closed) static_cast<void>(owned.release());
}

void InputPorts::closeAll() {
    std::vector<unsigned> numbers;
    {
        std::lock_guard lock(mutex_);
        // The numbers are copied first because close() takes mutex_ itself and erases from the
        // map.
        for (const auto& entry : inputs_) numbers.push_back(entry.first);
    }
    for (unsigned number : numbers) close(number);
}

bool InputPorts::isOpen(unsigned number) const {
    std::lock_guard lock(mutex_);
    return inputs_.contains(number);
}

void InputPorts::deliveryLoop() {
    while (!stopping_.load()) {
        // One wake drains every queued event; stopping_ is checked only after the drain, so the
        // destructor's SetEvent ends the loop.
        WaitForSingleObject(events_.readyEvent(), INFINITE);
        while (deliverOne()) {
        }
    }
}

bool InputPorts::deliverOne() {
    std::vector<std::uint8_t> bytes;
    unsigned number = 0;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        const auto event = events_.pop();
        if (!event) return false;
        const auto it = inputs_.find(event->number);
        // An event for an input already removed is dropped, and the drain goes on.
        if (it == inputs_.end()) return true;
        Input& input = *it->second;
        number = input.number;
        serial = input.serial;
        // Every kind but Short refers to a receive buffer; a short message for a closing input is
        // dropped.
        if (event->kind != InputEvent::Kind::Short)
            bytes = takeBuffer(input, *event);
        else if (!input.closing)
            bytes = shortMessageBytes(event->message);
    }
    if (!bytes.empty()) hand(number, serial, bytes);
    return true;
}

std::vector<std::uint8_t> InputPorts::takeBuffer(Input& input, const InputEvent& event) {
    const auto found = std::find_if(input.headers.begin(), input.headers.end(),
                                    [&event](const MIDIHDR& h) { return &h == event.header; });
    if (found == input.headers.end()) return {};
    const auto index = static_cast<std::size_t>(found - input.headers.begin());
    input.queued[index] = false;
    // While closing, the buffer is not queued again, and close() is woken to check the flags
    // again.
    if (input.closing) {
        buffersBack_.notify_all();
        return {};
    }

    MIDIHDR& header = *found;
    const std::size_t count = std::min<std::size_t>(header.dwBytesRecorded, kReceiveBufferBytes);
    std::optional<std::vector<std::uint8_t>> message;
    if (event.kind == InputEvent::Kind::Error) {
        // An error buffer discards any partly assembled SysEx.
        input.assembler.clear();
    } else {
        // The assembler yields a message only when it has a whole one, so a SysEx longer than one
        // buffer spans several.
        message =
            input.assembler.feed({reinterpret_cast<const std::uint8_t*>(header.lpData), count});
    }
    // Only a reset hands a buffer back empty; it stays with us.
    if (count > 0)
        input.queued[index] =
            midiInAddBuffer(input.handle, &header, sizeof header) == MMSYSERR_NOERROR;
    return message.value_or(std::vector<std::uint8_t>{});
}

void InputPorts::hand(unsigned number, std::uint64_t serial,
                      const std::vector<std::uint8_t>& bytes) {
    std::lock_guard handlers(handlerMutex_);
    const MidiBackend::InputHandler* handler = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = inputs_.find(number);
        // The serial check keeps bytes from an earlier open away from the handler of a later open
        // of the same number.
        if (it == inputs_.end() || it->second->serial != serial || it->second->closing) return;
        // Stays valid while handlerMutex_ is held: close() must take it first.
        handler = &it->second->handler;
    }
    if (*handler) (*handler)(number, bytes);
}

bool InputPorts::unprepareAll(Input& input) {
    bool all = true;
    for (unsigned k = 0; k < kReceiveBuffers; ++k) {
        if (!input.prepared[k]) continue;
        MIDIHDR& header = input.headers[k];
        // Each buffer has its own deadline, so four buffers that stay refused take about four
        // seconds in all.
        const auto deadline = std::chrono::steady_clock::now() + kUnprepareTimeout;
        MMRESULT result = midiInUnprepareHeader(input.handle, &header, sizeof header);
        while (result == MIDIERR_STILLPLAYING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kUnprepareRetryPause);
            result = midiInUnprepareHeader(input.handle, &header, sizeof header);
        }
        // Only a buffer still refused stays marked prepared; any other result counts it as
        // released.
        input.prepared[k] = result == MIDIERR_STILLPLAYING;
        all = all && !input.prepared[k];
    }
    return all;
}

}  // namespace vantrel::winmm
