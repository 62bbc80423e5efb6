#pragma once

#include <QLabel>

namespace vantrel {

// The text beside the progress bar: bytes per second and time left while a
// transfer moves (DialogPresenter says what), nothing otherwise.
class ThroughputLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ThroughputLabel(QWidget* parent);
};

}  // namespace vantrel
