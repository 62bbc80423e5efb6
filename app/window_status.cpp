#include "app/window_status.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

#include "app/file_text.h"

namespace vantrel {

WindowStatus::WindowStatus(QObject& window, StatusDisplay& display)
    : window_(window), display_(display) {}

void WindowStatus::detach() {
    detached_.store(true);
}

// Checked again when the work runs: a report queued before the window was
// detached must not reach it after.
template <typename Work>
void WindowStatus::post(Work work) {
    if (detached_.load()) return;
    QMetaObject::invokeMethod(
        &window_,
        [this, work = std::move(work)] {
            if (!detached_.load()) work();
        },
        Qt::QueuedConnection);
}

template <typename Work>
void WindowStatus::nowOrPost(Work work) {
    if (QThread::currentThread() == window_.thread()) {
        if (!detached_.load()) work();
    } else {
        post(std::move(work));
    }
}

void WindowStatus::postLogLine(std::string_view line) {
    post([this, text = fromSystemText(line)] { display_.addLogLine(text); });
}

void WindowStatus::postProgressRange(std::uint32_t upper) {
    post([this, upper] { display_.setProgressRange(upper); });
}

void WindowStatus::postProgressPos(std::uint32_t pos) {
    post([this, pos] { display_.setProgressPos(pos); });
}

void WindowStatus::showFileVersion(std::string_view text) {
    nowOrPost([this, t = fromFileText(text)] { display_.setFileVersion(t); });
}

void WindowStatus::showDescription(std::string_view text) {
    nowOrPost([this, t = fromFileText(text)] { display_.setDescription(t); });
}

void WindowStatus::showDeviceVersion(std::string_view text) {
    // From the MIDI input thread, which must not wait: always queued.
    post([this, t = fromFileText(text)] { display_.setDeviceVersion(t); });
}

void WindowStatus::enableStart(bool enabled) {
    if (detached_.load()) return;
    if (QThread::currentThread() == window_.thread()) {
        display_.setStartEnabled(enabled);
        return;
    }
    // The window's thread never waits for the worker (closing keeps handling
    // events while it waits), so this cannot block for good.
    QMetaObject::invokeMethod(
        &window_,
        [this, enabled] {
            if (!detached_.load()) display_.setStartEnabled(enabled);
        },
        Qt::BlockingQueuedConnection);
}

}  // namespace vantrel
