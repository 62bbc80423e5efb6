/*
 * Sets the label up to show plain text aligned to the top right.
 */
#include "app/throughput_label.h"

namespace vantrel {

ThroughputLabel::ThroughputLabel(QWidget* parent) : QLabel(parent) {
    setObjectName("throughput");
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignRight | Qt::AlignTop);
}

}  // namespace vantrel
