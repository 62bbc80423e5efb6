/*
 * Builds the flash report's JSON line: reportJson() writes the file, run and MIDI-system fields,
 * then one object per device from deviceJson(), which deviceReportJson() also exposes for a single
 * device. Missing values become the JSON literal null: empty strings through stringOrNull, empty
 * optionals through numberOrNull or an inline check. Every text goes through jsonString, so the
 * line stays plain ASCII, and writeReport ends it with a newline so each report is exactly one
 * line.
 */
#include "cli/flash_report.h"

#include <chrono>
#include <cstdio>

#include "cli/format.h"
#include "engine/exit_code.h"
#include "engine/protocol.h"

namespace vantrel::cli {

namespace {

// Three decimals of seconds, so a run of 2345 ms becomes "2.345"; converting to a double duration
// first works whatever period Clock::Duration has.
std::string seconds(Clock::Duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(d).count());
    return text;
}

// An empty text stands for a value never obtained (a file not read, no MIDI system opened), so it
// is written as null, not as "".
std::string stringOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

template <typename T>
std::string numberOrNull(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string deviceJson(const DeviceReport& d, bool verify) {
    std::string json = "{\"port\":" + jsonString(d.port) + ",\"input\":";
    json += d.input ? jsonString(*d.input) : "null";
    std::optional<std::string> text;
    // The version's text and its number are written separately; a device that never answered has
    // neither, so both are null.
    if (d.version) text = deviceVersionText(*d.version);
    json += ",\"versionBefore\":" + (text ? jsonString(*text) : std::string("null"));
    json += ",\"versionValue\":" + numberOrNull(d.version);
    json +=
        ",\"modeBefore\":" + (d.mode ? jsonString(deviceModeName(*d.mode)) : std::string("null"));
    json += ",\"outcome\":" + jsonString(deviceOutcomeName(d.run));
    json += ",\"exitCode\":" + std::to_string(deviceExitCode(d.run));
    json += ",\"packets\":" + std::to_string(d.run.packetsSent);
    json += ",\"totalPackets\":" + std::to_string(d.totalPackets);
    json += ",\"resends\":" + std::to_string(d.run.resendsAsked);
    json += ",\"seconds\":" + seconds(d.run.runTime);
    // Without verify the object ends here, so the verification fields are absent rather than null.
    if (!verify) return json + "}";
    std::optional<std::uint32_t> after;
    if (d.run.verify) after = d.run.verify->versionAfter;
    std::optional<std::string> afterText;
    if (after) afterText = deviceVersionText(*after);
    json += ",\"versionAfter\":" + (afterText ? jsonString(*afterText) : std::string("null"));
    json += ",\"versionAfterValue\":" + numberOrNull(after);
    json += ",\"verified\":";
    // null when no verification ran, true only when it ended Verified, false for any other end.
    json += d.run.verify ? (d.run.verify->end == VerifyEnd::Verified ? "true" : "false") : "null";
    json += "}";
    return json;
}

}  // namespace

std::string deviceReportJson(const DeviceReport& device, bool verify) {
    return deviceJson(device, verify);
}

// UTC: floor to milliseconds, then to whole days since the clock's epoch, and split the rest into
// hours, minutes, seconds and milliseconds. For example 129,600,123 ms after the epoch is day 1
// with 43,200,123 ms left, giving 1970-01-02T12:00:00.123Z; flooring keeps times before the epoch
// on the right day.
std::string isoTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string reportJson(const FlashReport& report) {
    std::string json =
        "{\"file\":" + jsonString(report.file.path) +
        ",\"fileVersion\":" + stringOrNull(report.fileVersion) +
        ",\"exitCode\":" + std::to_string(report.exitCode) +
        ",\"outcome\":" + jsonString(report.outcome) + ",\"tool\":" + jsonString(report.tool) +
        ",\"started\":" + jsonString(isoTime(report.started)) +
        ",\"ended\":" + jsonString(isoTime(report.ended)) +
        ",\"filePath\":" + stringOrNull(report.file.fullPath) +
        ",\"fileSize\":" + numberOrNull(report.file.size) +
        ",\"fileSha256\":" + (report.file.sha256 ? jsonString(*report.file.sha256) : "null") +
        ",\"midiSystem\":" + stringOrNull(report.midiSystem) + ",\"devices\":[";
    // Every device gets the report's one verify flag, so either all device objects carry the
    // verification fields or none do.
    for (std::size_t k = 0; k < report.devices.size(); ++k)
        json += (k == 0 ? "" : ",") + deviceJson(report.devices[k], report.verify);
    return json + "]}";
}

void writeReport(std::ostream& out, const FlashReport& report) {
    out << reportJson(report) << '\n';
}

}  // namespace vantrel::cli
