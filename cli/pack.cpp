#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/format.h"
#include "cli/run_watch.h"
#include "image/firmware.h"
#include "image/user_input.h"

namespace vantrel::cli {

namespace {

// Standard output as a file name: a firmware image is binary, and a pack
// that half reached a terminal or pipe could not be taken back.
constexpr const char* kStdoutName = "-";

std::optional<ModelId> modelFrom(const PackCommandOptions& o) {
    std::string why;
    std::optional<ModelId> id;
    if (o.modelHex) {
        id = parseModelIdHex(*o.modelHex, why);
    } else if (o.model) {
        id = parseModelIdChars(*o.model, why);
    } else {
        why = "a model ID is needed: --model ABCDE or --model-hex 4142434445";
    }
    if (!id)
        printError((o.modelHex ? "--model-hex: " : o.model ? "--model: " : "") + terminalText(why));
    return id;
}

}  // namespace

int runPack(const PackCommandOptions& o) {
    // Before any thread: Ctrl-C, SIGTERM and SIGHUP stop the copy, and the
    // half-written file beside the output goes with it.
    Interrupts interrupts;
    const auto model = modelFrom(o);
    if (!model) return kExitBadFile;
    std::string why;
    const auto version = parseVersionText(o.version, why);
    if (!version) {
        printError("--version: " + terminalText(why));
        return kExitBadFile;
    }
    if (o.out == kStdoutName) {
        printError("-o -: a firmware file is not written to standard output; name a file");
        return kExitBadFile;
    }
    if (const auto warning = modelIdHighBytesWarning(*model); !warning.empty())
        std::fprintf(stderr, "warning: %s\n", warning.c_str());

    PackOptions pack;
    pack.modelId = *model;
    pack.version = *version;
    pack.trailerByte8 = static_cast<std::uint8_t>(o.byte8);
    pack.trailerByte9 = static_cast<std::uint8_t>(o.byte9);
    pack.overwrite = o.force;
    std::atomic<bool> cancelled{false};
    pack.cancel = &cancelled;
    try {
        InterruptWatcher watcher(
            interrupts, [&cancelled] { cancelled.store(true); }, [](std::string_view) {});
        packFirmwareFile(o.body, o.out, pack);
    } catch (const PackCancelled& e) {
        printError("pack: " + std::string(e.what()));
        return kExitCancelled;
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitBadFile;
    }
    std::printf("Wrote %s: %s, model %s (%s)\n", displayPath(o.out).c_str(),
                terminalText(descriptionText(pack.modelId, pack.version)).c_str(),
                hexBytes(pack.modelId).c_str(), printableAscii(pack.modelId).c_str());
    return kExitOk;
}

}  // namespace vantrel::cli
