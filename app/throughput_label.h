#pragma once

#include <QLabel>
#include <QString>

#include <cstdint>
#include <optional>

#include "engine/clock.h"
#include "engine/progress.h"

namespace vantrel {

// Throughput is shown once the write phase has run this long.
inline constexpr Clock::Duration kWindowMinRateWindow = std::chrono::milliseconds(500);

// "2800 bytes/s, 0:01 left"; empty while either is unknown. The time left is
// rounded up to whole seconds, so that "0:00 left" means done.
QString throughputText(std::optional<double> bytesPerSecond, std::optional<Clock::Duration> left);

// The text beside the progress bar: bytes per second and time left while a
// transfer moves, nothing before, and nothing once it has ended.
class ThroughputLabel final : public QLabel {
    Q_OBJECT
public:
    // `clock` times the positions as they arrive; read on this thread only.
    ThroughputLabel(Clock& clock, QWidget* parent);

    // A new image: what was measured for the last one no longer applies.
    void setImage(std::uint32_t totalPackets, std::uint32_t imageLength);
    // The progress position as it arrives; 0 starts a new transfer.
    void setPosition(std::uint32_t packets);
    // The transfer has ended (completed, stalled or cancelled) or the image
    // is gone: the figures would only be stale.
    void stop();

private:
    Clock& clock_;
    ProgressEstimator estimator_{kWindowMinRateWindow};
};

}  // namespace vantrel
