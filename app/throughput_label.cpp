#include "app/throughput_label.h"

#include <cmath>

namespace vantrel {

QString throughputText(std::optional<double> bytesPerSecond, std::optional<Clock::Duration> left) {
    if (!bytesPerSecond || !left) return {};
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    const QString leftText =
        seconds >= 3600
            ? QStringLiteral("%1:%2:%3")
                  .arg(seconds / 3600)
                  .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                  .arg(seconds % 60, 2, 10, QLatin1Char('0'))
            : QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 bytes/s, %2 left")
        .arg(static_cast<qlonglong>(std::llround(*bytesPerSecond)))
        .arg(leftText);
}

ThroughputLabel::ThroughputLabel(Clock& clock, QWidget* parent) : QLabel(parent), clock_(clock) {
    setObjectName("throughput");
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignRight | Qt::AlignTop);
}

void ThroughputLabel::setImage(std::uint32_t totalPackets, std::uint32_t imageLength) {
    estimator_.setImage(totalPackets, imageLength);
    clear();
}

void ThroughputLabel::setPosition(std::uint32_t packets) {
    estimator_.sample(clock_.now(), packets);
    const ProgressEstimate e = estimator_.estimate();
    setText(throughputText(e.bytesPerSecond, e.timeLeft));
}

void ThroughputLabel::stop() {
    estimator_.restart();
    clear();
}

}  // namespace vantrel
