// The fake driver's midiOut* entry points.

#include <algorithm>
#include <cwchar>

#include "tests/winmm/fake_driver_state.h"
#include "tests/winmm/fake_imports.h"

namespace vantrel::fakewinmm::detail {

namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr DWORD kByteMask = 0xFF;

// Looks the handle's value up in the map; a closed or never-issued handle yields null.
OutputHandle* findOutput(State& s, HMIDIOUT handle) {
    const auto it = s.outHandles.find(handleValue(handle));
    return it == s.outHandles.end() ? nullptr : &it->second;
}

// What a short message's status byte says its length is.
std::size_t shortLength(std::uint8_t status) {
    // Status bytes 0xC0 to 0xDF, 0xF1 and 0xF3 give 2 bytes, and 0xF6 and 0xF8 upward give 1.
    // Every other value gives 3, for example 0x90.
    if ((status >= 0xC0 && status < 0xE0) || status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF6 || status >= 0xF8) return 1;
    return 3;
}

// Only an output opened with CALLBACK_EVENT has an event. The open, each played message, a close
// and a reset set it, in place of the MOM_* notices.
void signal(const OutputHandle& out) {
    if (out.event) SetEvent(out.event);
}

// Plays the message `seq` of the output, unless a reset took it away.
Job play(State& s, std::uint64_t value, std::uint64_t seq) {
    // Runs on the driver thread under the lock. It plays only if its message is still at the front
    // of pending, because a reset empties pending and erases the jobs, and a closed handle is no
    // longer found.
    return [&s, value, seq] {
        const auto it = s.outHandles.find(value);
        if (it == s.outHandles.end()) return std::vector<Callback>{};
        OutputHandle& out = it->second;
        if (out.pending.empty() || out.pending.front().seq != seq) return std::vector<Callback>{};
        OutputHandle::Pending item = std::move(out.pending.front());
        out.pending.pop_front();
        // A long message is copied from its buffer when it plays, all dwBufferLength bytes of it,
        // so changes made to the buffer before then appear in what was played.
        std::vector<std::uint8_t> bytes = std::move(item.bytes);
        if (item.header) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(item.header->lpData);
            bytes.assign(data, data + item.header->dwBufferLength);
        }
        // The bytes are recorded for FakeDriver::played and passed to every device model wired to
        // this output. The models' replies are scheduled as later arrivals.
        s.outputs[out.device].played.push_back(bytes);
        feedDevices(s, out.device, bytes);
        // The done flag is set only after the copy. No callbacks are returned, because outputs
        // only signal their event.
        if (item.header) item.header->dwFlags = (item.header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        signal(out);
        return std::vector<Callback>{};
    };
}

// Queues a message behind those the output is still playing.
void enqueue(State& s, HMIDIOUT handle, OutputHandle& out, OutputHandle::Pending item,
             std::chrono::microseconds takes) {
    // Messages play one after another. If freeAt is 5 ms ahead and `takes` is 2 ms, `due` is 7 ms
    // ahead, and the next message queues behind that.
    const Steady::time_point due = std::max(Steady::now(), out.freeAt) + takes;
    out.freeAt = due;
    // `seq` ties the job to its pending entry, so play can tell whether that entry survived a
    // reset.
    item.seq = s.nextSeq++;
    item.job = schedule(s, due, play(s, handleValue(handle), item.seq));
    out.pending.push_back(std::move(item));
}

// Counts only present devices, so removing one shifts the numbers of the devices after it.
UINT WINAPI outGetNumDevs() {
    State& s = state();
    if (!allowedHere(s, "midiOutGetNumDevs")) return 0;
    std::lock_guard lock(s.mutex);
    return static_cast<UINT>(
        std::count_if(s.outputs.begin(), s.outputs.end(), [](auto& d) { return d.present; }));
}

MMRESULT WINAPI outGetDevCapsW(UINT_PTR number, LPMIDIOUTCAPSW caps, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiOutGetDevCapsW")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    const auto device = presentOutput(s, static_cast<unsigned>(number));
    if (!device) return MMSYSERR_BADDEVICEID;
    if (!caps || size < sizeof *caps) return MMSYSERR_INVALPARAM;
    *caps = MIDIOUTCAPSW{};
    caps->wTechnology = MOD_MIDIPORT;
    const std::wstring& name = s.outputs[*device].port.name;
    std::wmemcpy(caps->szPname, name.c_str(), std::min<std::size_t>(name.size(), MAXPNAMELEN - 1));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outGetErrorTextW(MMRESULT result, LPWSTR text, UINT length) {
    return copyErrorText(result, text, length);
}

// The instance argument is ignored. Only null or event callbacks are accepted, and an event handle
// arrives in `callback`.
MMRESULT WINAPI outOpen(LPHMIDIOUT out, UINT number, DWORD_PTR callback, DWORD_PTR, DWORD flags) {
    State& s = state();
    if (!allowedHere(s, "midiOutOpen")) return MMSYSERR_ERROR;
    if (!out) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(s.mutex);
    const auto device = presentOutput(s, number);
    if (!device) return MMSYSERR_BADDEVICEID;
    if (s.outputs[*device].port.openResult != MMSYSERR_NOERROR)
        return s.outputs[*device].port.openResult;
    const DWORD type = flags & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_EVENT) return MMSYSERR_INVALFLAG;
    // Each device allows one handle at a time, so a second open of the same device fails with
    // MMSYSERR_ALLOCATED.
    for (const auto& entry : s.outHandles)
        if (entry.second.device == *device) return MMSYSERR_ALLOCATED;

    const std::uint64_t value = s.nextHandle++;
    OutputHandle& handle = s.outHandles[value];
    handle.device = *device;
    handle.event = type == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
    *out = toHandle<HMIDIOUT>(value);
    signal(handle);  // MOM_OPEN
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outClose(HMIDIOUT handle) {
    State& s = state();
    if (!allowedHere(s, "midiOutClose")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    OutputHandle* out = findOutput(s, handle);
    if (!out) return MMSYSERR_INVALHANDLE;
    // Only long messages still pending block the close. Pending short messages are dropped with
    // the handle, and their jobs then find nothing to play.
    const bool playing = std::any_of(out->pending.begin(), out->pending.end(),
                                     [](const auto& item) { return item.header != nullptr; });
    if (playing) return MIDIERR_STILLPLAYING;
    signal(*out);  // MOM_CLOSE
    s.outHandles.erase(handleValue(handle));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiOutPrepareHeader")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    if (!findOutput(s, handle)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header || !header->lpData) return MMSYSERR_INVALPARAM;
    if (s.options.outputPrepareResult != MMSYSERR_NOERROR) return s.options.outputPrepareResult;
    // Sets the flags to exactly MHDR_PREPARED, clearing any bits left from earlier use.
    // options.outputPrepareResult can force a failure before this point.
    header->dwFlags = MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiOutUnprepareHeader")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    if (!findOutput(s, handle)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header) return MMSYSERR_INVALPARAM;
    // Unpreparing a buffer that is still queued fails, and each attempt is counted in
    // stats.outputUnprepareWhilePlaying.
    if (header->dwFlags & MHDR_INQUEUE) {
        ++s.stats.outputUnprepareWhilePlaying;
        return MIDIERR_STILLPLAYING;
    }
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiOutLongMsg")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    OutputHandle* out = findOutput(s, handle);
    if (!out) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    // After a device is removed, each new message fails with MIDIERR_NODEVICE while the handle
    // stays open.
    if (!s.outputs[out->device].present) return MIDIERR_NODEVICE;
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    // Each long message takes options.playTime to play.
    enqueue(s, handle, *out, {0, {}, header, {}}, s.options.playTime);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outShortMsg(HMIDIOUT handle, DWORD message) {
    State& s = state();
    if (!allowedHere(s, "midiOutShortMsg")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    OutputHandle* out = findOutput(s, handle);
    if (!out) return MMSYSERR_INVALHANDLE;
    if (!s.outputs[out->device].present) return MIDIERR_NODEVICE;
    std::vector<std::uint8_t> bytes;
    // For example, 0x00403C90 has status 0x90 and length 3, giving the bytes 90 3C 40. 0x000005C0
    // has status 0xC0 and length 2, giving C0 05.
    const std::size_t length = shortLength(static_cast<std::uint8_t>(message & kByteMask));
    for (std::size_t k = 0; k < length; ++k)
        bytes.push_back(static_cast<std::uint8_t>((message >> (k * kBitsPerByte)) & kByteMask));
    // Short messages take no play time of their own, but they still wait behind earlier messages.
    enqueue(s, handle, *out, {0, {}, nullptr, std::move(bytes)}, {});
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI outReset(HMIDIOUT handle) {
    State& s = state();
    if (!allowedHere(s, "midiOutReset")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    OutputHandle* out = findOutput(s, handle);
    if (!out) return MMSYSERR_INVALHANDLE;
    // Every pending message is dropped without being played: long ones are marked done, and each
    // play job is erased by its key so that it never runs.
    for (auto& item : out->pending) {
        if (item.header) item.header->dwFlags = (item.header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        s.jobs.erase(item.job);
    }
    out->pending.clear();
    // Setting freeAt to now keeps the next message from waiting for time the dropped messages
    // would have taken.
    out->freeAt = Steady::now();
    signal(*out);
    return MMSYSERR_NOERROR;
}

}  // namespace

}  // namespace vantrel::fakewinmm::detail

// Each line fills one midiOut import slot with the fake entry point of the same type.
VANTREL_FAKE_IMPORT(midiOutGetNumDevs, vantrel::fakewinmm::detail::outGetNumDevs)
VANTREL_FAKE_IMPORT(midiOutGetDevCapsW, vantrel::fakewinmm::detail::outGetDevCapsW)
VANTREL_FAKE_IMPORT(midiOutGetErrorTextW, vantrel::fakewinmm::detail::outGetErrorTextW)
VANTREL_FAKE_IMPORT(midiOutOpen, vantrel::fakewinmm::detail::outOpen)
VANTREL_FAKE_IMPORT(midiOutClose, vantrel::fakewinmm::detail::outClose)
VANTREL_FAKE_IMPORT(midiOutPrepareHeader, vantrel::fakewinmm::detail::outPrepareHeader)
VANTREL_FAKE_IMPORT(midiOutUnprepareHeader, vantrel::fakewinmm::detail::outUnprepareHeader)
VANTREL_FAKE_IMPORT(midiOutLongMsg, vantrel::fakewinmm::detail::outLongMsg)
VANTREL_FAKE_IMPORT(midiOutShortMsg, vantrel::fakewinmm::detail::outShortMsg)
VANTREL_FAKE_IMPORT(midiOutReset, vantrel::fakewinmm::detail::outReset)
