#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel::winmm {

// One thing an input's driver reported, as its callback saw it.
struct InputEvent {
    enum class Kind : std::uint8_t {
        Short,   // MIM_DATA: `message` holds the packed bytes
        Buffer,  // MIM_LONGDATA: `header` came back, filled or empty
        Error,   // MIM_LONGERROR: `header` came back holding a broken SysEx
    };
    Kind kind = Kind::Short;
    unsigned number = 0;  // the input's device number: the callback's instance value
    DWORD message = 0;
    MIDIHDR* header = nullptr;
};

// Carries what the WinMM input callback sees to a thread of the backend.
//
// A MidiInProc may call only a handful of system functions (among them
// EnterCriticalSection, LeaveCriticalSection and SetEvent); calling back into
// midiIn* from it, midiInAddBuffer included, can deadlock inside the driver.
// So the callback only stores the event into a fixed ring under a critical
// section and sets an event; it never allocates. Whoever waits on readyEvent()
// pops the events and does the rest.
//
// Inputs are opened with their device number as instance value, so the callback
// finds the queue of the backend that opened the input through one routing
// table shared by the process (a WinMM input can be open only once anyway).
class InputEventQueue {
public:
    static constexpr std::size_t kCapacity = 1024;

    InputEventQueue();  // throws std::runtime_error when no event can be made
    ~InputEventQueue();
    InputEventQueue(const InputEventQueue&) = delete;
    InputEventQueue& operator=(const InputEventQueue&) = delete;

    // Set whenever an event is stored; auto-reset.
    HANDLE readyEvent() const { return ready_; }

    // Routes the callbacks of input `number` here. Room is kept in the ring for
    // its `buffers` receive descriptors, so that a descriptor coming back is
    // never lost to a flood of short messages. False when another queue of
    // this process routes that input.
    bool attach(unsigned number, unsigned buffers);
    // Stops routing input `number` here and forgets its events not yet popped.
    void detach(unsigned number);

    std::optional<InputEvent> pop();

    // Short messages dropped because the ring was full.
    std::uint64_t dropped() const;

    // The MidiInProc given to midiInOpen with CALLBACK_FUNCTION.
    static void CALLBACK inputProc(HMIDIIN handle, UINT message, DWORD_PTR instance,
                                   DWORD_PTR param1, DWORD_PTR param2);

private:
    void push(const InputEvent& event);  // under the routing table's lock

    HANDLE ready_ = nullptr;
    // All below are guarded by the routing table's critical section.
    std::array<InputEvent, kCapacity> ring_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace vantrel::winmm
