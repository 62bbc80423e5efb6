#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_model.h"

// A WinMM driver in the test program itself. It defines the midiIn* and
// midiOut* functions the backend calls (linked in place of winmm.dll) and
// behaves as a driver does where the backend relies on it:
// - input callbacks come from a driver thread of its own, one buffer per
//   MIM_LONGDATA, a SysEx longer than a buffer spread over the next queued
//   ones; with no buffer queued the bytes are lost, as with real drivers;
// - MIM_OPEN and MIM_CLOSE come on the caller's thread inside midiInOpen and
//   midiInClose;
// - unpreparing a buffer the driver holds answers MIDIERR_STILLPLAYING, and so
//   does closing an input that still holds buffers or an output still playing;
// - an output plays one long message at a time, taking a while, and sets the
//   open's event (CALLBACK_EVENT) when done.
// Outputs and inputs can be wired through simulated devices (sim/device_model.h).
// It also notes what a real driver would not survive: calls into the driver
// from inside a callback, and unprepare calls on queued buffers.

namespace vantrel::fakewinmm {

// How midiInReset hands back the buffers queued on an input.
enum class ResetReturn {
    Inline,  // inside midiInReset, on the caller's thread
    Later,   // from the driver thread, a while after midiInReset returned
    Never,   // a broken driver that keeps them
};

struct DriverOptions {
    ResetReturn resetReturn = ResetReturn::Inline;
    std::chrono::microseconds resetReturnDelay{20'000};
    // How long an output takes to play one long message.
    std::chrono::microseconds playTime{300};
    MMRESULT inputPrepareResult = MMSYSERR_NOERROR;
    MMRESULT outputPrepareResult = MMSYSERR_NOERROR;
};

struct PortOptions {
    PortOptions(std::wstring n, MMRESULT open = MMSYSERR_NOERROR)
        : name(std::move(n)), openResult(open) {}
    std::wstring name;
    MMRESULT openResult;  // what opening it answers
};

struct DriverStats {
    unsigned openInputs = 0;
    unsigned openOutputs = 0;
    unsigned lostMessages = 0;  // arrived with nothing listening or no buffer queued
    unsigned inputUnprepareWhileQueued = 0;
    unsigned outputUnprepareWhilePlaying = 0;
    std::vector<std::string> callsInsideCallback;
};

// The process's one fake driver. Devices are named by the id add*() returns,
// which is also their device number until a device is removed.
class FakeDriver {
public:
    static FakeDriver& instance();

    // Forgets every device, handle and scheduled event and takes new options.
    void reset(DriverOptions options = {});

    unsigned addInput(PortOptions port);
    unsigned addOutput(PortOptions port);
    // A device that hears output `output` and answers on input `input`.
    void attachDevice(DeviceConfig config, unsigned output, unsigned input);
    // The device leaves the list (later devices move down one number); an
    // open input of it hears nothing more, an open output of it fails sends.
    void removeInput(unsigned id);
    void removeOutput(unsigned id);

    // Bytes that arrive on input `id` after `delay`, as from a device.
    void inject(unsigned id, std::vector<std::uint8_t> bytes,
                std::chrono::microseconds delay = std::chrono::microseconds{0});

    // Waits until no event is scheduled and no callback runs; false when
    // `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);

    // Every message output `id` has played, in order.
    std::vector<std::vector<std::uint8_t>> played(unsigned id);
    // Looks at attached device `k` (in the order attached) under the driver's lock.
    void inspectDevice(std::size_t k, const std::function<void(const DeviceModel&)>& look);
    DriverStats stats();

private:
    FakeDriver() = default;
};

}  // namespace vantrel::fakewinmm
