#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantrel::winmm {

// While the driver still holds a sent message, the sender waits this long on
// the driver's done event before asking again.
inline constexpr std::chrono::milliseconds kSendRetryPause{1};
// A message may take as long as it needs on a serial MIDI wire (31250 baud,
// ten bits a byte), twice over, plus this margin, before the send gives up.
inline constexpr std::chrono::milliseconds kSendTimeoutMargin{1000};
inline constexpr unsigned kWireBytesPerSecond = 3125;
inline constexpr unsigned kWireTimeFactor = 2;

// How long a send of `length` bytes may take before it is given up.
std::chrono::milliseconds sendTimeout(std::size_t length);

// The one open WinMM output.
class OutputPort {
public:
    OutputPort();  // throws std::runtime_error when no event can be made
    ~OutputPort();
    OutputPort(const OutputPort&) = delete;
    OutputPort& operator=(const OutputPort&) = delete;

    // Closes the open output first. On failure says why in `error`.
    bool open(unsigned number, const std::string& name, std::string& error);
    void close();
    bool isOpen() const { return handle_ != nullptr; }

    // Returns when the driver is done with the bytes. Short messages go as
    // one word, anything else as one long message.
    bool send(std::span<const std::uint8_t> bytes, std::string& error);

private:
    // A long message and its descriptor, at an address that stays put while
    // the driver holds them.
    struct Outgoing {
        MIDIHDR header{};
        std::vector<char> bytes;
    };

    // Asks the driver to release the descriptor until it does or `timeout`
    // passes; false when it still holds it.
    bool release(std::chrono::milliseconds timeout);

    HANDLE done_ = nullptr;  // set by the driver: open, message done, close
    HMIDIOUT handle_ = nullptr;
    std::string name_;
    std::unique_ptr<Outgoing> outgoing_;
};

}  // namespace vantrel::winmm
