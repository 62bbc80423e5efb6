#include "app/dialog_status.h"

#include <utility>

#include "app/code_page.h"

namespace vantrel {

DialogStatus::DialogStatus(UiWaker& waker, ReportDisplay& display)
    : waker_(waker), display_(display), windowThread_(std::this_thread::get_id()) {}

void DialogStatus::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        queue_.push_back(std::move(work));
        // One wake until the window's thread has started draining: it takes
        // everything queued by then and after.
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) waker_.wake();
}

void DialogStatus::drain() {
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
    }
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            // Checked again here: a report queued before the window was
            // detached must not reach it after.
            if (detached_ || queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void DialogStatus::detach() {
    {
        std::lock_guard lock(mutex_);
        detached_ = true;
        queue_.clear();
    }
    // A worker waiting for its enableStart goes on.
    done_.notify_all();
}

bool DialogStatus::detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
}

void DialogStatus::nowOrPost(std::function<void()> work) {
    if (onWindowThread()) {
        if (!detached()) work();
    } else {
        post(std::move(work));
    }
}

void DialogStatus::postLogLine(std::string_view line) {
    post([this, text = std::string(line)] { display_.addLogLine(text); });
}

void DialogStatus::postProgressRange(std::uint32_t upper) {
    post([this, upper] { display_.setProgressRange(upper); });
}

void DialogStatus::postProgressPos(std::uint32_t pos) {
    post([this, pos] { display_.setProgressPos(pos); });
}

void DialogStatus::showFileVersion(std::string_view text) {
    nowOrPost([this, t = fileTextToUtf8(text)] { display_.setFileVersion(t); });
}

void DialogStatus::showDescription(std::string_view text) {
    nowOrPost([this, t = fileTextToUtf8(text)] { display_.setDescription(t); });
}

void DialogStatus::showDeviceVersion(std::string_view text) {
    // From the MIDI input thread, which must not wait: always queued.
    post([this, t = fileTextToUtf8(text)] { display_.setDeviceVersion(t); });
}

void DialogStatus::enableStart(bool enabled) {
    if (onWindowThread()) {
        if (!detached()) display_.setStartEnabled(enabled);
        return;
    }
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        ticket = ++enablesAsked_;
    }
    post([this, enabled] {
        display_.setStartEnabled(enabled);
        {
            std::lock_guard lock(mutex_);
            ++enablesDone_;
        }
        done_.notify_all();
    });
    // The window's thread never waits for the worker while attached, and
    // detaching ends this wait, so this cannot block for good.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this, ticket] { return detached_ || enablesDone_ >= ticket; });
}

}  // namespace vantrel
