/*
 * Runs the info command: each file is loaded and checked, its figures printed as text or as one
 * JSON line, and any refusal written to stderr with the file's name in front. The loader reports
 * into a RecordingStatus rather than straight out, so its log is shown only for a refused file.
 * runInfo checks every file even after a refusal and returns kExitBadFile when any was refused.
 */
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/format.h"
#include "engine/recording_status.h"
#include "engine/system_clock.h"
#include "image/firmware.h"
#include "image/user_input.h"

namespace vantrel::cli {

namespace {

// null where the text cannot be shown, as for a refused file without a trailer.
std::string jsonOrNull(const std::string& text, bool shown) {
    return shown ? jsonString(text) : "null";
}

void printJson(const std::filesystem::path& file, const LoadResult& result,
               const std::string& reason) {
    std::string line = "{\"file\":" + jsonString(displayPath(file)) + ",\"accepted\":";
    if (result.accepted) {
        const LoadedImage& state = *result.image;
        // Model ID and file version appear as raw hex with no separator, beside the texts decoded
        // from them.
        line +=
            "true,\"modelId\":\"" + hexBytes(state.modelId, "") + "\",\"fileVersion\":\"" +
            hexBytes(state.fileVersion, "") +
            "\",\"versionText\":" + jsonString(versionText(state.fileVersion)) +
            ",\"description\":" + jsonString(descriptionText(state.modelId, state.fileVersion)) +
            ",\"imageLength\":" + std::to_string(state.length()) +
            ",\"totalPackets\":" + std::to_string(state.totalPackets) + "}";
    } else {
        // A refused file that ends with a trailer has had its texts shown.
        const auto& t = result.trailer;
        line += "false,\"modelId\":null,\"fileVersion\":null,\"versionText\":" +
                jsonOrNull(versionText(t.fileVersion), result.hasTrailer) + ",\"description\":" +
                jsonOrNull(descriptionText(t.modelId, t.fileVersion), result.hasTrailer) +
                ",\"imageLength\":null,\"totalPackets\":null,\"reason\":" + jsonString(reason) +
                "}";
    }
    std::printf("%s\n", line.c_str());
}

void printText(const LoadedImage& state, const std::filesystem::path& file, bool named) {
    // The file's name heads its block only when several files are listed.
    if (named) std::printf("%s:\n", displayPath(file).c_str());
    std::printf("Model ID:     %s (%s)\n", hexBytes(state.modelId).c_str(),
                printableAscii(state.modelId).c_str());
    std::printf("Version:      %s\n", terminalText(versionText(state.fileVersion)).c_str());
    std::printf("Description:  %s\n",
                terminalText(descriptionText(state.modelId, state.fileVersion)).c_str());
    std::printf("Body length:  %u bytes\n", state.length());
    std::printf("Packets:      %u\n", state.totalPackets);
}

// One file: its figures on stdout, a refusal (prefixed with the file's name)
// on stderr. True when accepted.
bool infoOn(const std::filesystem::path& file, const InfoOptions& options) {
    RecordingStatus status;
    SystemClock clock;
    LoadResult result;
    std::string reason;
    // A FileError's message is used as it stands; any other exception gets the file's name in
    // front, so each reason names its file.
    try {
        result = loadFirmwareFile(file);
        showLoadResult(status, clock, result);
    } catch (const FileError& e) {
        reason = e.what();
        printError(reason);
    } catch (const std::exception& e) {
        reason = "Cannot load '" + displayPath(file) + "': " + e.what();
        printError(reason);
    }
    const std::string name = displayPath(file) + ": ";
    // An empty reason means nothing threw, so this refusal came from the file checks: the recorded
    // log lines, made fit for the terminal, are printed first, then refusalText supplies the
    // reason.
    if (reason.empty() && !result.accepted) {
        for (const auto& line : status.logLines())
            std::fprintf(stderr, "%s%s\n", name.c_str(), terminalText(line).c_str());
        reason = refusalText(result.reason);
    }
    if (result.accepted) {
        if (const auto warning = modelIdHighBytesWarning(result.image->modelId); !warning.empty())
            std::fprintf(stderr, "%swarning: %s\n", name.c_str(), warning.c_str());
    }

    // With --json every file gets a line, refused or not; plain text covers only accepted files,
    // since refusals are already on stderr.
    if (options.json)
        printJson(file, result, reason);
    else if (result.accepted)
        printText(*result.image, file, options.files.size() > 1);
    return result.accepted;
}

}  // namespace

int runInfo(const InfoOptions& options) {
    bool allAccepted = true;
    for (std::size_t k = 0; k < options.files.size(); ++k) {
        if (k > 0 && !options.json) std::printf("\n");
        // infoOn is called before the && so that a refused file never keeps later files from being
        // checked.
        allAccepted = infoOn(options.files[k], options) && allAccepted;
    }
    return allAccepted ? kExitOk : kExitBadFile;
}

}  // namespace vantrel::cli
