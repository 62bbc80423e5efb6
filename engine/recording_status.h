/*
 * Declares a status sink that turns each of its seven report calls into one Event, holding a kind,
 * a text and a number, and appends it through add(). Tests read the events back whole or filtered
 * by kind, and clear() lets them start over between steps.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"

namespace vantrel {

// Records every report in order, for tests. Safe to call from several threads.
class RecordingStatus final : public StatusSink {
public:
    // There is one kind for each report call of StatusSink.
    enum class Kind {
        LogLine,
        ProgressRange,
        ProgressPos,
        FileVersion,
        Description,
        DeviceVersion,
        EnableStart,
    };
    struct Event {
        Kind kind;
        std::string text;         // the texts
        std::uint32_t value = 0;  // range, position, or 1/0 for enableStart
        // Defaulted equality compares kind, text and value, so a test can compare whole event
        // lists.
        bool operator==(const Event&) const = default;
    };

    void postLogLine(std::string_view line) override { add({Kind::LogLine, std::string(line)}); }
    void postProgressRange(std::uint32_t upper) override { add({Kind::ProgressRange, {}, upper}); }
    void postProgressPos(std::uint32_t pos) override { add({Kind::ProgressPos, {}, pos}); }
    void showFileVersion(std::string_view t) override { add({Kind::FileVersion, std::string(t)}); }
    void showDescription(std::string_view t) override { add({Kind::Description, std::string(t)}); }
    void showDeviceVersion(std::string_view t) override {
        add({Kind::DeviceVersion, std::string(t)});
    }
    // The flag is kept as 1 or 0 in value, with an empty text.
    void enableStart(bool e) override { add({Kind::EnableStart, {}, e ? 1u : 0u}); }

    std::vector<Event> events() const;
    std::vector<std::string> logLines() const;
    std::vector<std::uint32_t> progressPositions() const;
    // The last text of one kind, or empty.
    std::string lastText(Kind kind) const;
    void clear();

private:
    void add(Event e);
    // The mutex is mutable so that the const queries can lock it too.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace vantrel
