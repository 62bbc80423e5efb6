#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clock.h"
#include "engine/progress.h"
#include "engine/status.h"

namespace vantrel {

// Below this much write time the page shows no rate: it would be noise.
inline constexpr Clock::Duration kPageMinRateWindow = std::chrono::milliseconds(500);

// "2800 bytes/s, 0:01 left", as the window shows it; empty while either is
// unknown. The time left is rounded up, so that "0:00 left" means done.
std::string throughputText(std::optional<double> bytesPerSecond,
                           std::optional<Clock::Duration> left);

// The engine's reports, drawn by the page at once (the page has one thread).
// Texts are 8-bit: the page reads them as UTF-8 (port names come so) and
// falls back to Latin-1 for anything else, such as a file's own bytes.
class WebStatus final : public StatusSink {
public:
    explicit WebStatus(Clock& clock) : clock_(clock) {}

    void postLogLine(std::string_view line) override;
    void postProgressRange(std::uint32_t upper) override;
    void postProgressPos(std::uint32_t pos) override;
    void showFileVersion(std::string_view text) override;
    void showDescription(std::string_view text) override;
    void showDeviceVersion(std::string_view text) override;
    void enableStart(bool enabled) override;

    // What the page shows besides the engine's reports.
    void setImageLength(std::uint32_t length) { imageLength_ = length; }
    // A line of the page's own in the log: where the window would show a
    // message box, and the window's own lines.
    void postNotice(std::string_view text);
    void postOwnLine(std::string_view line);
    // The plain words at the end of a run: what came of it, what to do next.
    void showOutcome(std::string_view text, bool success);
    void setControls(bool openEnabled, bool cancelEnabled);
    // The transfer has ended: its rate and time left would only be stale.
    void stopThroughput();

private:
    Clock& clock_;
    std::uint32_t range_ = 0;
    std::uint32_t imageLength_ = 0;
    ProgressEstimator estimator_{kPageMinRateWindow};
};

}  // namespace vantrel
