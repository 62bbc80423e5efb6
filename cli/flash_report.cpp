#include "cli/flash_report.h"

#include <chrono>
#include <cstdio>

#include "cli/format.h"
#include "engine/exit_code.h"
#include "engine/protocol.h"
#include "image/output_file.h"

namespace vantrel::cli {

namespace {

std::string seconds(Clock::Duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(d).count());
    return text;
}

std::string deviceJson(const DeviceReport& d) {
    std::string json = "{\"port\":" + jsonString(d.port) + ",\"input\":";
    json += d.input ? jsonString(*d.input) : "null";
    std::optional<std::string> text;
    if (d.version) text = deviceVersionText(*d.version);
    json += ",\"versionBefore\":" + (text ? jsonString(*text) : std::string("null"));
    json += ",\"versionValue\":" + (d.version ? std::to_string(*d.version) : std::string("null"));
    json +=
        ",\"modeBefore\":" + (d.mode ? jsonString(deviceModeName(*d.mode)) : std::string("null"));
    json += ",\"outcome\":" + jsonString(outcomeName(d.run.outcome));
    json += ",\"exitCode\":" + std::to_string(exitCodeFor(d.run.outcome));
    json += ",\"packets\":" + std::to_string(d.run.packetsSent);
    json += ",\"totalPackets\":" + std::to_string(d.totalPackets);
    json += ",\"resends\":" + std::to_string(d.run.resendsAsked);
    json += ",\"seconds\":" + seconds(d.run.runTime) + "}";
    return json;
}

}  // namespace

std::string reportJson(const FlashReport& report) {
    std::string json = "{\"file\":" + jsonString(report.file) +
                       ",\"fileVersion\":" + jsonString(report.fileVersion) +
                       ",\"exitCode\":" + std::to_string(report.exitCode) + ",\"devices\":[";
    for (std::size_t k = 0; k < report.devices.size(); ++k)
        json += (k == 0 ? "" : ",") + deviceJson(report.devices[k]);
    return json + "]}";
}

void writeReport(const std::filesystem::path& path, const FlashReport& report) {
    AtomicFile file(path);
    file.stream() << reportJson(report) << '\n';
    file.commit();
}

}  // namespace vantrel::cli
