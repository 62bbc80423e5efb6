#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/status.h"

namespace vantrel {

// What a window does with each report, always on its own thread. Texts are
// UTF-8; the file's 8-bit texts arrive already read in the code page.
class ReportDisplay {
public:
    virtual ~ReportDisplay() = default;

    // A reported log line: appended and selected, so the newest is in view.
    virtual void addLogLine(const std::string& line) = 0;
    virtual void setProgressRange(std::uint32_t upper) = 0;
    virtual void setProgressPos(std::uint32_t pos) = 0;
    virtual void setFileVersion(const std::string& text) = 0;
    virtual void setDescription(const std::string& text) = 0;
    virtual void setDeviceVersion(const std::string& text) = 0;
    virtual void setStartEnabled(bool enabled) = 0;
};

// How a toolkit lets the channel in: wake() makes the window's thread call
// DialogStatus::drain() soon, from its own event loop. Any thread; never waits.
class UiWaker {
public:
    virtual ~UiWaker() = default;
    virtual void wake() = 0;
};

// The engine's status reports as a window takes them, over any toolkit.
// Reports from other threads wait in a queue of their own, in the order each
// thread made them, until the window's thread drains it; the loader's file
// texts, shown on the window's own thread, take effect at once; enableStart
// from another thread returns once it has taken effect. Once detached, every
// report is dropped and nothing waits for the window any more.
class DialogStatus final : public StatusSink {
public:
    // Made on the window's thread, which is the one drain() runs on.
    DialogStatus(UiWaker& waker, ReportDisplay& display);

    // Carries out everything queued so far (and what a carried-out piece
    // queues meanwhile). On the window's thread; may be re-entered from a
    // message box's event loop.
    void drain();
    // From now on reports reach nobody. On the window's thread.
    void detach();
    bool detached() const;
    bool onWindowThread() const { return std::this_thread::get_id() == windowThread_; }

    // Any other work the window's thread is to do in order with the reports
    // (the worker's end of a run). Dropped once detached.
    void post(std::function<void()> work);

    void postLogLine(std::string_view line) override;
    void postProgressRange(std::uint32_t upper) override;
    void postProgressPos(std::uint32_t pos) override;
    void showFileVersion(std::string_view text) override;
    void showDescription(std::string_view text) override;
    void showDeviceVersion(std::string_view text) override;
    void enableStart(bool enabled) override;

private:
    void nowOrPost(std::function<void()> work);

    UiWaker& waker_;
    ReportDisplay& display_;
    const std::thread::id windowThread_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_;
    bool wakePending_ = false;
    bool detached_ = false;
    // Counts the enableStart requests carried out, for the callers that wait.
    std::uint64_t enablesDone_ = 0;
    std::uint64_t enablesAsked_ = 0;
};

}  // namespace vantrel
