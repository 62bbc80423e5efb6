#pragma once

#include <cstdint>
#include <string_view>

#include "engine/clock.h"

namespace vantrel {

// Everything the engine, the loader and the input handler show the user goes
// through these seven operations. Texts are 8-bit; a window converts them.
// Implementations copy every text they are handed: the caller may change or
// discard it as soon as the call returns.
class StatusSink {
public:
    virtual ~StatusSink() = default;

    virtual void postLogLine(std::string_view line) = 0;
    virtual void postProgressRange(std::uint32_t upper) = 0;
    virtual void postProgressPos(std::uint32_t pos) = 0;
    virtual void showFileVersion(std::string_view text) = 0;
    virtual void showDescription(std::string_view text) = 0;
    // Called on the MIDI input thread: must hand the text over without waiting.
    virtual void showDeviceVersion(std::string_view text) = 0;
    // Returns once the change has taken effect where it is shown.
    virtual void enableStart(bool enabled) = 0;
};

// The pause after every posted log line.
inline constexpr Clock::Duration kLogLinePause = std::chrono::milliseconds(1);

// Posts one log line and pauses as every log line does.
void logLine(StatusSink& status, Clock& clock, std::string_view line);

}  // namespace vantrel
