#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tests/winmm/fake_winmm.h"

// What the fake driver's entry points and its driver thread share.

namespace vantrel::fakewinmm::detail {

using Steady = std::chrono::steady_clock;

// One call of a MidiInProc, made with the driver's lock released.
struct Callback {
    DWORD_PTR proc = 0;
    HMIDIIN handle = nullptr;
    UINT message = 0;
    DWORD_PTR instance = 0;
    DWORD_PTR param1 = 0;
    DWORD_PTR param2 = 0;
};

// Where a scheduled job waits: when it is due, and its place among equals.
using JobKey = std::pair<Steady::time_point, std::uint64_t>;

struct InputDevice {
    PortOptions port;
    bool present = true;
};

struct OutputDevice {
    PortOptions port;
    bool present = true;
    std::vector<std::vector<std::uint8_t>> played;
};

struct Wiring {
    unsigned output;
    unsigned input;
    std::unique_ptr<DeviceModel> model;
};

struct InputHandle {
    unsigned device = 0;
    DWORD_PTR proc = 0;
    DWORD_PTR instance = 0;
    bool started = false;
    bool closing = false;
    Steady::time_point startedAt{};
    std::deque<MIDIHDR*> queue;       // buffers added and not handed back
    std::vector<MIDIHDR*> inTransit;  // taken by a reset, not yet handed back
};

struct OutputHandle {
    struct Pending {
        std::uint64_t seq;
        JobKey job;                       // where its play waits
        MIDIHDR* header;                  // a long message, or
        std::vector<std::uint8_t> bytes;  // a short one
    };
    unsigned device = 0;
    HANDLE event = nullptr;
    std::deque<Pending> pending;
    Steady::time_point freeAt{};  // when the last message queued is played
};

// Runs on the driver thread under the lock; returns the callbacks to make.
using Job = std::function<std::vector<Callback>()>;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    DriverOptions options;
    DriverStats stats;
    Steady::time_point epoch = Steady::now();

    std::vector<InputDevice> inputs;  // by id
    std::vector<OutputDevice> outputs;
    std::deque<Wiring> wirings;
    std::map<std::uint64_t, InputHandle> inHandles;  // by handle value
    std::map<std::uint64_t, OutputHandle> outHandles;
    std::uint64_t nextHandle = 0x1000;
    std::uint64_t nextSeq = 1;

    std::map<JobKey, Job> jobs;
    std::uint64_t callingHandle = 0;  // the input whose callbacks the driver thread runs
    unsigned callbacksElsewhere = 0;  // callbacks running on callers' threads
};

// The process's one state; starts the driver thread, which runs until the
// process ends, on first use.
State& state();

// Returns where the job waits, for taking it back.
JobKey schedule(State& s, Steady::time_point due, Job job);
// Makes the calls with `lock` released; notes them as running inside a callback.
void invoke(std::unique_lock<std::mutex>& lock, const std::vector<Callback>& calls);
// False (and noted) when called from inside a callback, where a real driver
// may deadlock.
bool allowedHere(State& s, const char* function);

// The id of the device that now has `number`, if any.
std::optional<unsigned> presentInput(const State& s, unsigned number);
std::optional<unsigned> presentOutput(const State& s, unsigned number);

// Handles are small numbers dressed as pointers; stale ones are not found.
inline std::uint64_t handleValue(const void* handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}
template <typename H>
H toHandle(std::uint64_t value) {
    return reinterpret_cast<H>(static_cast<std::uintptr_t>(value));
}

// Makes the calls on the calling thread, with `lock` released.
void invokeHere(State& s, std::unique_lock<std::mutex>& lock, const std::vector<Callback>& calls);

// The fake's text for a result, or null for one it does not know.
const wchar_t* errorText(MMRESULT result);
// Copies the text of `result` into a caller's buffer, as the GetErrorText calls do.
MMRESULT copyErrorText(MMRESULT result, LPWSTR text, UINT length);

// Feeds what an output played to the devices that hear it, and schedules
// their answers.
void feedDevices(State& s, unsigned output, const std::vector<std::uint8_t>& bytes);
// Bytes arriving on input device `device` now: the callbacks that carry them.
std::vector<Callback> arrive(State& s, unsigned device, const std::vector<std::uint8_t>& bytes);

}  // namespace vantrel::fakewinmm::detail
