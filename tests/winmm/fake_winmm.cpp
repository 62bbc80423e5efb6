/*
 * Runs the fake WinMM driver's shared state. One detached thread takes scheduled jobs in order of
 * due time and sequence, runs each under the lock, and makes the input callbacks the job returns
 * with the lock released. What an output plays reaches the wired device models, and their replies
 * come back as scheduled arrivals that fill an input's short-message word or its queued SysEx
 * buffers. The entry points use the helpers here for error texts, for mapping device numbers to
 * ids and for refusing calls made from inside a callback. FakeDriver's methods let a test reset
 * everything, add, wire and remove devices, inject input and wait until no job or callback
 * remains.
 */
#include "tests/winmm/fake_winmm.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <thread>

#include "tests/winmm/fake_driver_state.h"

namespace vantrel::fakewinmm {

namespace detail {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr unsigned kBitsPerByte = 8;
constexpr std::size_t kShortMessageMax = 3;

// Set on a thread while invoke runs procs on it, so that allowedHere can tell when a call is made
// from inside a callback.
thread_local bool insideCallback = false;

// Sleeps until a job exists or the earliest job is due. It loops after every wake, because
// schedule or reset may have changed which job comes first.
void driverLoop(State& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.jobs.empty()) {
            s.changed.wait(lock);
            continue;
        }
        const auto first = s.jobs.begin();
        const Steady::time_point due = first->first.first;
        if (due > Steady::now()) {
            s.changed.wait_until(lock, due);
            continue;
        }
        Job job = std::move(first->second);
        s.jobs.erase(first);
        // The job runs while the lock is held, so it may read and change the state directly.
        const std::vector<Callback> calls = job();
        if (!calls.empty()) {
            // All the callbacks that one job returns are for a single input handle. Recording that
            // handle lets inClose wait for them, and lets reset and waitIdle see that the thread
            // is busy.
            s.callingHandle = handleValue(calls.front().handle);
            invoke(lock, calls);
            s.callingHandle = 0;
        }
        // Wakes inClose, reset and waitIdle after every job, whether or not it made any callbacks.
        s.changed.notify_all();
    }
}

// Counts whole milliseconds and truncates the rest, so 1.9 ms gives 1.
DWORD millisecondsSince(Steady::time_point start) {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

// Time since epoch, which reset renews, so the models count time from the start of each test.
Clock::TimePoint modelTime(const State& s) {
    return std::chrono::duration_cast<Clock::TimePoint>(Steady::now() - s.epoch);
}

// The one input handle open on `device`, if it listens.
InputHandle* listener(State& s, unsigned device, std::uint64_t& value) {
    // inOpen allows one handle per device, so the first match is the only one. Handles that are
    // closing or not started do not listen.
    for (auto& [v, handle] : s.inHandles) {
        if (handle.device != device || handle.closing || !handle.started) continue;
        value = v;
        return &handle;
    }
    return nullptr;
}

}  // namespace

State& state() {
    // Never destroyed: the driver thread must not meet a state going away.
    static State* const instance = [] {
        // The lambda runs once, on the first call, so there is one state and one driver thread.
        auto* s = new State;
        std::thread([s] { driverLoop(*s); }).detach();
        return s;
    }();
    return *instance;
}

JobKey schedule(State& s, Steady::time_point due, Job job) {
    // The sequence number comes from the same counter that output messages use. Jobs due at the
    // same time therefore run in the order they were scheduled, and every key is unique.
    const JobKey key{due, s.nextSeq++};
    s.jobs.emplace(key, std::move(job));
    // Wakes the driver thread so that it rereads the earliest due time.
    s.changed.notify_all();
    return key;
}

void invoke(std::unique_lock<std::mutex>& lock, const std::vector<Callback>& calls) {
    // The lock is released while procs run, so other threads can keep using the state. Each proc
    // pointer is cast to the MidiInProc shape before it is called.
    lock.unlock();
    insideCallback = true;
    for (const Callback& call : calls) {
        const auto proc =
            reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(
                call.proc);
        proc(call.handle, call.message, call.instance, call.param1, call.param2);
    }
    insideCallback = false;
    lock.lock();
}

void invokeHere(State& s, std::unique_lock<std::mutex>& lock, const std::vector<Callback>& calls) {
    if (calls.empty()) return;
    // callbacksElsewhere lets reset and waitIdle wait for callbacks running on callers' threads,
    // which callingHandle does not cover.
    ++s.callbacksElsewhere;
    invoke(lock, calls);
    --s.callbacksElsewhere;
    s.changed.notify_all();
}

const wchar_t* errorText(MMRESULT result) {
    // Worded after the system's own texts.
    switch (result) {
        case MMSYSERR_NOERROR:
            return L"The specified command was carried out.";
        case MMSYSERR_ERROR:
            return L"Undefined external error.";
        case MMSYSERR_BADDEVICEID:
            return L"A device ID has been used that is out of range for your system.";
        case MMSYSERR_ALLOCATED:
            return L"The specified device is already in use. Wait until it is free, and then "
                   L"try again.";
        case MMSYSERR_INVALHANDLE:
            return L"The specified device handle is invalid.";
        case MMSYSERR_NODRIVER:
            return L"There is no driver installed on your system.";
        case MMSYSERR_NOMEM:
            return L"There is not enough memory available for this task.";
        case MMSYSERR_INVALFLAG:
            return L"An invalid flag was passed to a system function.";
        case MMSYSERR_INVALPARAM:
            return L"An invalid parameter was passed to a system function.";
        case MIDIERR_UNPREPARED:
            return L"The MIDI header was not prepared.";
        case MIDIERR_STILLPLAYING:
            return L"Cannot perform this operation while media data is still playing.";
        case MIDIERR_NODEVICE:
            return L"The MIDI device is no longer connected.";
        default:
            return nullptr;
    }
}

MMRESULT copyErrorText(MMRESULT result, LPWSTR text, UINT length) {
    const wchar_t* known = errorText(result);
    // An unknown code fails with MMSYSERR_BADERRNUM before the buffer is checked. A known text is
    // cut to length - 1 characters, so a length of 10 copies 9 characters and a terminator.
    if (!known) return MMSYSERR_BADERRNUM;
    if (!text || length == 0) return MMSYSERR_INVALPARAM;
    const std::size_t count = std::min<std::size_t>(std::wcslen(known), length - 1);
    std::wmemcpy(text, known, count);
    text[count] = L'\0';
    return MMSYSERR_NOERROR;
}

bool allowedHere(State& s, const char* function) {
    // Inside a callback the thread does not hold the mutex, because invoke released it, so taking
    // the lock here to record the call is possible.
    if (!insideCallback) return true;
    std::lock_guard lock(s.mutex);
    s.stats.callsInsideCallback.emplace_back(function);
    return false;
}

std::optional<unsigned> presentInput(const State& s, unsigned number) {
    // `number` counts present devices only. With ids 0, 1 and 2 and id 1 removed, number 1 gives
    // id 2.
    for (unsigned id = 0; id < s.inputs.size(); ++id)
        if (s.inputs[id].present && number-- == 0) return id;
    return std::nullopt;
}

std::optional<unsigned> presentOutput(const State& s, unsigned number) {
    for (unsigned id = 0; id < s.outputs.size(); ++id)
        if (s.outputs[id].present && number-- == 0) return id;
    return std::nullopt;
}

void feedDevices(State& s, unsigned output, const std::vector<std::uint8_t>& bytes) {
    const Steady::time_point now = Steady::now();
    // Every model wired to this output hears the bytes. Each reply is scheduled at the same `now`
    // plus that reply's own delay.
    for (Wiring& wiring : s.wirings) {
        if (wiring.output != output) continue;
        for (auto& reply : wiring.model->receive(bytes, modelTime(s))) {
            schedule(s, now + reply.delay,
                     [&s, input = wiring.input, answer = std::move(reply.bytes)] {
                         return arrive(s, input, answer);
                     });
        }
    }
}

std::vector<Callback> arrive(State& s, unsigned device, const std::vector<std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    InputHandle* handle =
        device < s.inputs.size() && s.inputs[device].present ? listener(s, device, value) : nullptr;
    if (!handle || bytes.empty()) {
        ++s.stats.lostMessages;
        return {};
    }
    const DWORD stamp = millisecondsSince(handle->startedAt);
    const Callback base{handle->proc, toHandle<HMIDIIN>(value), 0, handle->instance, 0, stamp};

    // Anything that does not start with F0 is packed low byte first, up to three bytes, so 90 3C
    // 40 becomes 0x00403C90. Any bytes after the third are dropped.
    if (bytes.front() != kSysExStart) {
        DWORD word = 0;
        for (std::size_t k = 0; k < std::min(bytes.size(), kShortMessageMax); ++k)
            word |= DWORD{bytes[k]} << (k * kBitsPerByte);
        Callback call = base;
        call.message = MIM_DATA;
        call.param1 = word;
        return {call};
    }

    // One buffer after another, each handed back as soon as it is full.
    std::vector<Callback> calls;
    std::size_t offset = 0;
    // For example, 300 SysEx bytes going into 256-byte buffers fill one buffer with 256 bytes and
    // the next with 44. Running out of buffers counts the message as lost once, and buffers
    // already filled are still returned in the callbacks.
    while (offset < bytes.size()) {
        if (handle->queue.empty()) {
            ++s.stats.lostMessages;
            break;
        }
        MIDIHDR* header = handle->queue.front();
        handle->queue.pop_front();
        const std::size_t count =
            std::min<std::size_t>(bytes.size() - offset, header->dwBufferLength);
        std::memcpy(header->lpData, bytes.data() + offset, count);
        header->dwBytesRecorded = static_cast<DWORD>(count);
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        offset += count;
        Callback call = base;
        call.message = MIM_LONGDATA;
        call.param1 = reinterpret_cast<DWORD_PTR>(header);
        calls.push_back(call);
    }
    return calls;
}

}  // namespace detail

using namespace detail;

FakeDriver& FakeDriver::instance() {
    static FakeDriver driver;
    return driver;
}

void FakeDriver::reset(DriverOptions options) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Waits until no callback is running on the driver thread or on a caller's thread, so that
    // none runs against the state being wiped. nextHandle and nextSeq are not reset, so handles
    // from earlier tests stay unfound.
    s.changed.wait(lock, [&s] { return s.callingHandle == 0 && s.callbacksElsewhere == 0; });
    // Clearing the jobs drops pending plays, delayed reset returns, injected input and device
    // replies.
    s.jobs.clear();
    s.inHandles.clear();
    s.outHandles.clear();
    s.wirings.clear();
    s.inputs.clear();
    s.outputs.clear();
    s.options = options;
    s.stats = {};
    s.epoch = Steady::now();
}

unsigned FakeDriver::addInput(PortOptions port) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A device's id is its index in the order devices were added. It stays fixed, because removal
    // only marks a device absent.
    s.inputs.push_back(InputDevice{std::move(port), true});
    return static_cast<unsigned>(s.inputs.size() - 1);
}

unsigned FakeDriver::addOutput(PortOptions port) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.outputs.push_back(OutputDevice{std::move(port), true, {}});
    return static_cast<unsigned>(s.outputs.size() - 1);
}

// The index that inspectDevice takes is the wiring's position in the order devices were attached.
void FakeDriver::attachDevice(DeviceConfig config, unsigned output, unsigned input) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.wirings.push_back({output, input, std::make_unique<DeviceModel>(std::move(config))});
}

void FakeDriver::removeInput(unsigned id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Out-of-range ids are ignored. Handles open on the device stay open, but later arrivals on it
    // are lost.
    if (id < s.inputs.size()) s.inputs[id].present = false;
}

void FakeDriver::removeOutput(unsigned id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (id < s.outputs.size()) s.outputs[id].present = false;
}

void FakeDriver::inject(unsigned id, std::vector<std::uint8_t> bytes,
                        std::chrono::microseconds delay) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The bytes go through arrive when they are due, as a device reply does.
    schedule(s, Steady::now() + delay,
             [&s, id, bytes = std::move(bytes)] { return arrive(s, id, bytes); });
}

bool FakeDriver::waitIdle(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // True once no job is waiting and no callback is running anywhere; false if the timeout passes
    // first.
    return s.changed.wait_for(lock, timeout, [&s] {
        return s.jobs.empty() && s.callingHandle == 0 && s.callbacksElsewhere == 0;
    });
}

std::vector<std::vector<std::uint8_t>> FakeDriver::played(unsigned id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Returns a copy, so later plays do not change it. An unknown id gives an empty list.
    return id < s.outputs.size() ? s.outputs[id].played : std::vector<std::vector<std::uint8_t>>{};
}

void FakeDriver::inspectDevice(std::size_t k, const std::function<void(const DeviceModel&)>& look) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // `look` runs while the mutex is held, so it must not call FakeDriver methods, which take the
    // same non-recursive mutex.
    if (k < s.wirings.size()) look(*s.wirings[k].model);
}

DriverStats FakeDriver::stats() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    DriverStats out = s.stats;
    // The open counts come from the live handle maps rather than from the stored stats.
    out.openInputs = static_cast<unsigned>(s.inHandles.size());
    out.openOutputs = static_cast<unsigned>(s.outHandles.size());
    return out;
}

}  // namespace vantrel::fakewinmm
