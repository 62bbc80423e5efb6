#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/format.h"
#include "engine/recording_status.h"
#include "engine/system_clock.h"
#include "engine/upgrade_state.h"
#include "image/firmware.h"

namespace vantrel::cli {

namespace {

std::string jsonOrNull(const std::string& text, bool shown) {
    return shown ? jsonString(text) : "null";
}

// The loader reports what it could show before it refused the file (the
// texts of a file that is all trailer); a refused file has no other figures.
struct Shown {
    bool version = false;
    bool description = false;
    std::string versionText;
    std::string descriptionText;
};

Shown shownTexts(const RecordingStatus& status) {
    Shown shown;
    for (const auto& e : status.events()) {
        if (e.kind == RecordingStatus::Kind::FileVersion) {
            shown.version = true;
            shown.versionText = e.text;
        } else if (e.kind == RecordingStatus::Kind::Description) {
            shown.description = true;
            shown.descriptionText = e.text;
        }
    }
    return shown;
}

void printJson(const UpgradeState& state, const LoadResult& result, const Shown& shown,
               const std::string& reason) {
    std::string line = "{\"accepted\":";
    if (result.accepted) {
        line +=
            "true,\"modelId\":\"" + hexBytes(state.modelId, "") + "\",\"fileVersion\":\"" +
            hexBytes(state.fileVersion, "") +
            "\",\"versionText\":" + jsonString(versionText(state.fileVersion)) +
            ",\"description\":" + jsonString(descriptionText(state.modelId, state.fileVersion)) +
            ",\"imageLength\":" + std::to_string(state.imageLength) +
            ",\"totalPackets\":" + std::to_string(state.totalPackets) + "}";
    } else {
        line += "false,\"modelId\":null,\"fileVersion\":null,\"versionText\":" +
                jsonOrNull(shown.versionText, shown.version) +
                ",\"description\":" + jsonOrNull(shown.descriptionText, shown.description) +
                ",\"imageLength\":null,\"totalPackets\":null,\"reason\":" + jsonString(reason) +
                "}";
    }
    std::printf("%s\n", line.c_str());
}

void printText(const UpgradeState& state) {
    std::printf("Model ID:     %s (%s)\n", hexBytes(state.modelId).c_str(),
                printableAscii(state.modelId).c_str());
    std::printf("Version:      %s\n", terminalText(versionText(state.fileVersion)).c_str());
    std::printf("Description:  %s\n",
                terminalText(descriptionText(state.modelId, state.fileVersion)).c_str());
    std::printf("Body length:  %u bytes\n", state.imageLength);
    std::printf("Packets:      %u\n", state.totalPackets);
}

}  // namespace

int runInfo(const InfoOptions& options) {
    UpgradeState state;
    RecordingStatus status;
    SystemClock clock;
    LoadResult result;
    std::string reason;
    try {
        result = loadFirmwareFile(state, status, clock, options.file);
    } catch (const FileError& e) {
        reason = e.what();
        printError(reason);
    } catch (const std::exception& e) {
        reason = "Cannot load '" + options.file.string() + "': " + e.what();
        printError(reason);
    }
    if (reason.empty() && !result.accepted) {
        for (const auto& line : status.logLines())
            std::fprintf(stderr, "%s\n", terminalText(line).c_str());
        reason = refusalText(result.reason);
    }

    if (options.json)
        printJson(state, result, shownTexts(status), reason);
    else if (result.accepted)
        printText(state);
    return result.accepted ? kExitOk : kExitBadFile;
}

}  // namespace vantrel::cli
