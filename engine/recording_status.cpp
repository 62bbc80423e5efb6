/*
 * Keeps every status report as an event under one mutex, and answers each query by scanning the
 * events in the order they were added.
 */
#include "engine/recording_status.h"

namespace vantrel {

void RecordingStatus::add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
}

std::vector<RecordingStatus::Event> RecordingStatus::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it without the lock while reports keep arriving.
    return events_;
}

std::vector<std::string> RecordingStatus::logLines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
        if (e.kind == Kind::LogLine) out.push_back(e.text);
    return out;
}

std::vector<std::uint32_t> RecordingStatus::progressPositions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& e : events_)
        if (e.kind == Kind::ProgressPos) out.push_back(e.value);
    return out;
}

std::string RecordingStatus::lastText(Kind kind) const {
    std::lock_guard lock(mutex_);
    // The scan runs from the newest event, so the latest text of that kind wins.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->kind == kind) return it->text;
    return {};
}

void RecordingStatus::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace vantrel
