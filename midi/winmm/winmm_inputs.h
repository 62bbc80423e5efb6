#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/backend.h"
#include "midi/winmm/input_event_queue.h"

namespace vantrel::winmm {

// Receive buffers per input. More than one, so that a message that comes right
// behind another (a device answering two in a row, or one SysEx longer than a
// buffer) finds a buffer queued while the first is being copied.
inline constexpr unsigned kReceiveBuffers = 4;
inline constexpr DWORD kReceiveBufferBytes = 256;
// How long a close waits for the driver to hand back the buffers a reset has
// taken away from it.
inline constexpr std::chrono::milliseconds kBufferReturnTimeout{1000};
// Unpreparing a buffer the driver has handed back normally succeeds at once;
// these bound the retries of one that is still refused.
inline constexpr std::chrono::milliseconds kUnprepareRetryPause{1};
inline constexpr std::chrono::milliseconds kUnprepareTimeout{1000};

// The open WinMM inputs and the thread that delivers what they receive.
class InputPorts {
public:
    InputPorts();   // throws std::runtime_error when the delivery thread cannot start
    ~InputPorts();  // closes every input
    InputPorts(const InputPorts&) = delete;
    InputPorts& operator=(const InputPorts&) = delete;

    // Opens input `number` (`name` is for messages). On failure returns false
    // and says why in `error`. An input whose buffers cannot be prepared stays
    // open but is not started: it delivers nothing.
    bool open(unsigned number, const std::string& name, MidiBackend::InputHandler handler,
              std::string& error);
    // Once it returns, the input's handler is not running and never runs again.
    void close(unsigned number);
    void closeAll();
    bool isOpen(unsigned number) const;

    // Short messages lost because the hand-over ring was full.
    std::uint64_t dropped() const { return events_.dropped(); }

private:
    struct Input;

    void deliveryLoop();
    // Pops and handles one event; false when there was none.
    bool deliverOne();
    // A buffer the driver handed back: its bytes, and the buffer queued again.
    std::vector<std::uint8_t> takeBuffer(Input& input, const InputEvent& event);
    void hand(unsigned number, std::uint64_t serial, const std::vector<std::uint8_t>& bytes);
    // Unprepares the prepared buffers, each within kUnprepareTimeout.
    static bool unprepareAll(Input& input);

    InputEventQueue events_;
    // Held through every handler call; close() takes it to mark an input
    // closing. Taken before mutex_.
    std::mutex handlerMutex_;
    mutable std::mutex mutex_;
    std::condition_variable buffersBack_;
    std::map<unsigned, std::unique_ptr<Input>> inputs_;  // guarded by mutex_
    std::uint64_t nextSerial_ = 1;                       // guarded by mutex_
    std::atomic<bool> stopping_{false};
    std::thread delivery_;
};

}  // namespace vantrel::winmm
