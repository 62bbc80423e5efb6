// The fake driver's midiIn* entry points.

#include <algorithm>
#include <cwchar>

#include "tests/winmm/fake_driver_state.h"
#include "tests/winmm/fake_imports.h"

namespace vantrel::fakewinmm::detail {

namespace {

// Looks the handle's value up in the map. A handle that was closed has been erased, so a stale
// handle yields null, and so does one that was never issued.
InputHandle* findInput(State& s, HMIDIIN handle) {
    const auto it = s.inHandles.find(handleValue(handle));
    return it == s.inHandles.end() ? nullptr : &it->second;
}

// A buffer handed back by a reset: done, with nothing in it.
Callback handBack(const InputHandle& in, HMIDIIN handle, MIDIHDR* header) {
    // Marks the buffer done with zero bytes recorded and builds the MIM_LONGDATA callback that
    // returns it to the owner's proc. The caller decides which thread makes that call.
    header->dwBytesRecorded = 0;
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    return {in.proc, handle, MIM_LONGDATA, in.instance, reinterpret_cast<DWORD_PTR>(header), 0};
}

// Counts only present devices. With three inputs and device 0 removed, this returns 2, and the
// other two devices' numbers shift down by one.
UINT WINAPI inGetNumDevs() {
    State& s = state();
    if (!allowedHere(s, "midiInGetNumDevs")) return 0;
    std::lock_guard lock(s.mutex);
    return static_cast<UINT>(
        std::count_if(s.inputs.begin(), s.inputs.end(), [](auto& d) { return d.present; }));
}

// `number` is a position among present devices, which presentInput maps to an id. The name is cut
// to MAXPNAMELEN - 1 characters, and the zeroed struct supplies the terminator.
MMRESULT WINAPI inGetDevCapsW(UINT_PTR number, LPMIDIINCAPSW caps, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiInGetDevCapsW")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    const auto device = presentInput(s, static_cast<unsigned>(number));
    if (!device) return MMSYSERR_BADDEVICEID;
    if (!caps || size < sizeof *caps) return MMSYSERR_INVALPARAM;
    *caps = MIDIINCAPSW{};
    const std::wstring& name = s.inputs[*device].port.name;
    std::wmemcpy(caps->szPname, name.c_str(), std::min<std::size_t>(name.size(), MAXPNAMELEN - 1));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inGetErrorTextW(MMRESULT result, LPWSTR text, UINT length) {
    return copyErrorText(result, text, length);
}

// The checks run in a fixed order: a null `out`, an unknown number, the port's configured open
// result, a callback that is not a function, and then a device already held by any handle,
// including one whose close is still waiting.
MMRESULT WINAPI inOpen(LPHMIDIIN out, UINT number, DWORD_PTR proc, DWORD_PTR instance,
                       DWORD flags) {
    State& s = state();
    if (!allowedHere(s, "midiInOpen")) return MMSYSERR_ERROR;
    if (!out) return MMSYSERR_INVALPARAM;
    std::unique_lock lock(s.mutex);
    const auto device = presentInput(s, number);
    if (!device) return MMSYSERR_BADDEVICEID;
    if (s.inputs[*device].port.openResult != MMSYSERR_NOERROR)
        return s.inputs[*device].port.openResult;
    if ((flags & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION || !proc) return MMSYSERR_INVALFLAG;
    for (const auto& entry : s.inHandles)
        if (entry.second.device == *device) return MMSYSERR_ALLOCATED;

    // Handle values only grow, so a closed handle's value is never issued again and stays unfound.
    const std::uint64_t value = s.nextHandle++;
    InputHandle& in = s.inHandles[value];
    in.device = *device;
    in.proc = proc;
    in.instance = instance;
    *out = toHandle<HMIDIIN>(value);
    // MIM_OPEN reaches the proc on the caller's thread, before this call returns.
    invokeHere(s, lock, {{proc, *out, MIM_OPEN, instance, 0, 0}});
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inClose(HMIDIIN handle) {
    State& s = state();
    if (!allowedHere(s, "midiInClose")) return MMSYSERR_ERROR;
    std::unique_lock lock(s.mutex);
    InputHandle* in = findInput(s, handle);
    if (!in) return MMSYSERR_INVALHANDLE;
    // Buffers that are still queued, or that a reset took and has not handed back, make the close
    // fail. Under ResetReturn::Never they stay in transit, so the close keeps failing.
    if (!in->queue.empty() || !in->inTransit.empty()) return MIDIERR_STILLPLAYING;
    // No callback of this input may run once the close has returned.
    in->closing = true;
    const std::uint64_t value = handleValue(handle);
    // The closing flag stops listener from picking this input for new arrivals. The wait lets a
    // driver-thread callback already running for this handle finish, and the lock is released
    // while it waits.
    s.changed.wait(lock, [&s, value] { return s.callingHandle != value; });
    // The close callback is built before the erase, because `in` points into the map entry that
    // the erase destroys.
    const Callback closed{in->proc, handle, MIM_CLOSE, in->instance, 0, 0};
    s.inHandles.erase(value);
    invokeHere(s, lock, {closed});
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiInPrepareHeader")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    if (!findInput(s, handle)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header || !header->lpData) return MMSYSERR_INVALPARAM;
    if (s.options.inputPrepareResult != MMSYSERR_NOERROR) return s.options.inputPrepareResult;
    // Sets the flags to exactly MHDR_PREPARED, which clears any done or queued bits left from
    // earlier use. options.inputPrepareResult can force a failure before this point.
    header->dwFlags = MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiInUnprepareHeader")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    if (!findInput(s, handle)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header) return MMSYSERR_INVALPARAM;
    // Unpreparing a buffer that is still queued fails, and each attempt is counted in
    // stats.inputUnprepareWhileQueued.
    if (header->dwFlags & MHDR_INQUEUE) {
        ++s.stats.inputUnprepareWhileQueued;
        return MIDIERR_STILLPLAYING;
    }
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT size) {
    State& s = state();
    if (!allowedHere(s, "midiInAddBuffer")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    InputHandle* in = findInput(s, handle);
    if (!in) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof *header) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    // Clears DONE, sets INQUEUE and zeroes the count. arrive fills buffers from the front of the
    // queue, so in the order they were added.
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    in->queue.push_back(header);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inStart(HMIDIIN handle) {
    State& s = state();
    if (!allowedHere(s, "midiInStart")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    InputHandle* in = findInput(s, handle);
    if (!in) return MMSYSERR_INVALHANDLE;
    // startedAt is the zero point of the timestamps that arrive puts in param2. Input that arrives
    // before a start is lost, because listener skips handles that are not started.
    in->started = true;
    in->startedAt = Steady::now();
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inStop(HMIDIIN handle) {
    State& s = state();
    if (!allowedHere(s, "midiInStop")) return MMSYSERR_ERROR;
    std::lock_guard lock(s.mutex);
    InputHandle* in = findInput(s, handle);
    if (!in) return MMSYSERR_INVALHANDLE;
    // Stopping leaves the queued buffers in place; only a reset hands them back.
    in->started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI inReset(HMIDIIN handle) {
    State& s = state();
    if (!allowedHere(s, "midiInReset")) return MMSYSERR_ERROR;
    std::unique_lock lock(s.mutex);
    InputHandle* in = findInput(s, handle);
    if (!in) return MMSYSERR_INVALHANDLE;
    in->started = false;
    // Takes every queued buffer, and options.resetReturn decides how they come back.
    std::vector<MIDIHDR*> taken(in->queue.begin(), in->queue.end());
    in->queue.clear();

    switch (s.options.resetReturn) {
        // Inline: the buffers come back through callbacks on the caller's thread before the reset
        // returns.
        case ResetReturn::Inline: {
            std::vector<Callback> calls;
            for (MIDIHDR* header : taken) calls.push_back(handBack(*in, handle, header));
            invokeHere(s, lock, calls);
            break;
        }
        // Later: the buffers wait in inTransit until a driver-thread job hands them back after
        // resetReturnDelay. The job looks the handle up again and returns no callbacks if it is no
        // longer found.
        case ResetReturn::Later:
            in->inTransit.insert(in->inTransit.end(), taken.begin(), taken.end());
            schedule(s, Steady::now() + s.options.resetReturnDelay, [&s, handle] {
                std::vector<Callback> calls;
                InputHandle* later = findInput(s, handle);
                if (!later) return calls;
                for (MIDIHDR* header : later->inTransit)
                    calls.push_back(handBack(*later, handle, header));
                later->inTransit.clear();
                return calls;
            });
            break;
        // Never: the buffers stay in inTransit, and no callback returns them.
        case ResetReturn::Never:
            in->inTransit.insert(in->inTransit.end(), taken.begin(), taken.end());
            break;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

}  // namespace vantrel::fakewinmm::detail

// Each line fills one midiIn import slot with the fake entry point of the same type.
VANTREL_FAKE_IMPORT(midiInGetNumDevs, vantrel::fakewinmm::detail::inGetNumDevs)
VANTREL_FAKE_IMPORT(midiInGetDevCapsW, vantrel::fakewinmm::detail::inGetDevCapsW)
VANTREL_FAKE_IMPORT(midiInGetErrorTextW, vantrel::fakewinmm::detail::inGetErrorTextW)
VANTREL_FAKE_IMPORT(midiInOpen, vantrel::fakewinmm::detail::inOpen)
VANTREL_FAKE_IMPORT(midiInClose, vantrel::fakewinmm::detail::inClose)
VANTREL_FAKE_IMPORT(midiInPrepareHeader, vantrel::fakewinmm::detail::inPrepareHeader)
VANTREL_FAKE_IMPORT(midiInUnprepareHeader, vantrel::fakewinmm::detail::inUnprepareHeader)
VANTREL_FAKE_IMPORT(midiInAddBuffer, vantrel::fakewinmm::detail::inAddBuffer)
VANTREL_FAKE_IMPORT(midiInStart, vantrel::fakewinmm::detail::inStart)
VANTREL_FAKE_IMPORT(midiInStop, vantrel::fakewinmm::detail::inStop)
VANTREL_FAKE_IMPORT(midiInReset, vantrel::fakewinmm::detail::inReset)
