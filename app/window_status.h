#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/status.h"

class QObject;

namespace vantrel {

// What the window does with each report, always on its own thread.
class StatusDisplay {
public:
    virtual ~StatusDisplay() = default;

    // A reported log line: appended and selected, so the newest is in view.
    virtual void addLogLine(const QString& line) = 0;
    virtual void setProgressRange(std::uint32_t upper) = 0;
    virtual void setProgressPos(std::uint32_t pos) = 0;
    virtual void setFileVersion(const QString& text) = 0;
    virtual void setDescription(const QString& text) = 0;
    virtual void setDeviceVersion(const QString& text) = 0;
    virtual void setStartEnabled(bool enabled) = 0;
};

// The engine's status reports as the window takes them. Every report is
// queued to the window's thread and carried out there, in the order each
// thread made them; the loader's file texts, shown on the window's own
// thread, take effect at once; enableStart from another thread returns once
// it has taken effect. Once detached, every report is dropped.
class WindowStatus final : public StatusSink {
public:
    // `window` is the object whose thread carries the reports out.
    WindowStatus(QObject& window, StatusDisplay& display);

    // From now on reports reach nobody. On the window's thread.
    void detach();

    void postLogLine(std::string_view line) override;
    void postProgressRange(std::uint32_t upper) override;
    void postProgressPos(std::uint32_t pos) override;
    void showFileVersion(std::string_view text) override;
    void showDescription(std::string_view text) override;
    void showDeviceVersion(std::string_view text) override;
    void enableStart(bool enabled) override;

private:
    template <typename Work>
    void post(Work work);
    template <typename Work>
    void nowOrPost(Work work);

    QObject& window_;
    StatusDisplay& display_;
    std::atomic<bool> detached_{false};
};

}  // namespace vantrel
