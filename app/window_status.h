#pragma once

#include <QString>

#include <cstdint>
#include <string_view>

#include "app/dialog_status.h"
#include "engine/status.h"

class QObject;

namespace vantrel {

// What a Qt widget does with each report, always on its own thread.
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

// The report channel of app/dialog_status.h for a Qt object and QString
// displays: queued reports are carried out from the object's thread's event
// loop, in the order each thread made them. Once detached, every report is
// dropped.
class WindowStatus final : public StatusSink, private UiWaker, private ReportDisplay {
public:
    // `window` is the object whose thread carries the reports out; made on
    // that thread.
    WindowStatus(QObject& window, StatusDisplay& display);

    // From now on reports reach nobody. On the window's thread.
    void detach() { channel_.detach(); }

    void postLogLine(std::string_view line) override { channel_.postLogLine(line); }
    void postProgressRange(std::uint32_t upper) override { channel_.postProgressRange(upper); }
    void postProgressPos(std::uint32_t pos) override { channel_.postProgressPos(pos); }
    void showFileVersion(std::string_view text) override { channel_.showFileVersion(text); }
    void showDescription(std::string_view text) override { channel_.showDescription(text); }
    void showDeviceVersion(std::string_view text) override { channel_.showDeviceVersion(text); }
    void enableStart(bool enabled) override { channel_.enableStart(enabled); }

private:
    void wake() override;
    void addLogLine(const std::string& line) override;
    void setProgressRange(std::uint32_t upper) override { display_.setProgressRange(upper); }
    void setProgressPos(std::uint32_t pos) override { display_.setProgressPos(pos); }
    void setFileVersion(const std::string& text) override;
    void setDescription(const std::string& text) override;
    void setDeviceVersion(const std::string& text) override;
    void setStartEnabled(bool enabled) override { display_.setStartEnabled(enabled); }

    QObject& window_;
    StatusDisplay& display_;
    DialogStatus channel_;
};

}  // namespace vantrel
