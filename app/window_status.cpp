/*
 * Bridges DialogStatus to a Qt widget: wake queues a drain onto the window object's thread, and
 * each drained report is converted to QString and passed to the StatusDisplay.
 */
#include "app/window_status.h"

#include <QMetaObject>
#include <QObject>

namespace vantrel {

WindowStatus::WindowStatus(QObject& window, StatusDisplay& display)
    : window_(window), display_(display), channel_(*this, *this) {}

void WindowStatus::wake() {
    // Queued, so the drain runs from the window thread's event loop even when wake() is called on
    // that thread.
    QMetaObject::invokeMethod(
        &window_, [this] { channel_.drain(); }, Qt::QueuedConnection);
}

void WindowStatus::addLogLine(const std::string& line) {
    display_.addLogLine(QString::fromStdString(line));
}

void WindowStatus::setFileVersion(const std::string& text) {
    display_.setFileVersion(QString::fromStdString(text));
}

void WindowStatus::setDescription(const std::string& text) {
    display_.setDescription(QString::fromStdString(text));
}

void WindowStatus::setDeviceVersion(const std::string& text) {
    display_.setDeviceVersion(QString::fromStdString(text));
}

}  // namespace vantrel
