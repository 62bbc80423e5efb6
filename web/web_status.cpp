/*
 * Turns the engine's status reports and the session's own texts into calls to two page functions,
 * one for texts and one for numbers, each tagged with what the page should draw. Progress
 * positions also feed an estimator, which each new range sets up with the image length. Its rate
 * and time left become the throughput line.
 */
#include "web/web_status.h"

#include <cmath>
#include <cstdio>

extern "C" {
// web/library_vantrel.js
void vantrel_page_text(int what, const char* p, unsigned size);
void vantrel_page_number(int what, unsigned value);
}

namespace vantrel {
namespace {

// What the page draws; see web/page.js for each `what`.
enum class Text : int {
    // These values go to the page as plain numbers, so their order must match what the page
    // expects.
    Log = 0,
    FileVersion,
    Description,
    DeviceVersion,
    Throughput,
    Notice,
    OwnLine,
    OutcomeGood,
    OutcomeBad,
};
enum class Number : int { Range = 0, Position, StartEnabled, OpenEnabled, CancelEnabled };

void text(Text what, std::string_view s) {
    vantrel_page_text(static_cast<int>(what), s.data(), static_cast<unsigned>(s.size()));
}

void number(Number what, std::uint32_t value) {
    vantrel_page_number(static_cast<int>(what), value);
}

}  // namespace

std::string throughputText(std::optional<double> bytesPerSecond,
                           std::optional<Clock::Duration> left) {
    if (!bytesPerSecond || !left) return {};
    // Rounded up, so 0.2 s left shows 0:01 and only nothing left shows 0:00.
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    char leftText[32];
    // From one hour on, hours are shown too: 3725 s gives "1:02:05", while 125 s gives "2:05".
    if (seconds >= 3600)
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld:%02lld", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld", seconds / 60, seconds % 60);
    return std::to_string(std::llround(*bytesPerSecond)) + " bytes/s, " + leftText + " left";
}

void WebStatus::postLogLine(std::string_view line) {
    text(Text::Log, line);
}

void WebStatus::postProgressRange(std::uint32_t upper) {
    range_ = upper;
    // setImageLength must come before this call, since the estimator takes the length here.
    estimator_.setImage(upper, imageLength_);
    number(Number::Range, upper);
    // A new range clears the old throughput text.
    text(Text::Throughput, {});
}

void WebStatus::postProgressPos(std::uint32_t pos) {
    number(Number::Position, pos);
    // Each position is sampled with the current time before the estimate is read.
    estimator_.sample(clock_.now(), pos);
    const ProgressEstimate e = estimator_.estimate();
    text(Text::Throughput, throughputText(e.bytesPerSecond, e.timeLeft));
}

void WebStatus::showFileVersion(std::string_view s) {
    text(Text::FileVersion, s);
}

void WebStatus::showDescription(std::string_view s) {
    text(Text::Description, s);
}

void WebStatus::showDeviceVersion(std::string_view s) {
    text(Text::DeviceVersion, s);
}

void WebStatus::enableStart(bool enabled) {
    number(Number::StartEnabled, enabled ? 1 : 0);
}

void WebStatus::postNotice(std::string_view s) {
    text(Text::Notice, s);
}

void WebStatus::postOwnLine(std::string_view line) {
    text(Text::OwnLine, line);
}

void WebStatus::showOutcome(std::string_view s, bool success) {
    text(success ? Text::OutcomeGood : Text::OutcomeBad, s);
}

void WebStatus::setControls(bool openEnabled, bool cancelEnabled) {
    number(Number::OpenEnabled, openEnabled ? 1 : 0);
    number(Number::CancelEnabled, cancelEnabled ? 1 : 0);
}

void WebStatus::stopThroughput() {
    estimator_.restart();
    text(Text::Throughput, {});
}

}  // namespace vantrel
