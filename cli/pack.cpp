#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "cli/format.h"
#include "image/firmware.h"

namespace vantrel::cli {

namespace {

std::optional<ModelId> parseModelHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    ModelId id{};
    if (digits.size() != id.size() * 2) return std::nullopt;
    for (std::size_t k = 0; k < id.size(); ++k)
        id[k] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * k, 2), nullptr, 16));
    return id;
}

std::optional<ModelId> modelFrom(const PackCommandOptions& o) {
    if (o.modelHex) {
        auto id = parseModelHex(*o.modelHex);
        if (!id)
            printError("--model-hex needs exactly 5 bytes as 10 hex digits, got '" + *o.modelHex +
                       "'");
        return id;
    }
    if (!o.model) {
        printError("a model ID is needed: --model ABCDE or --model-hex 4142434445");
        return std::nullopt;
    }
    ModelId id{};
    if (o.model->size() != id.size()) {
        printError("--model needs exactly 5 bytes, got " + std::to_string(o.model->size()) + " ('" +
                   terminalText(*o.model) + "')");
        return std::nullopt;
    }
    for (std::size_t k = 0; k < id.size(); ++k) id[k] = static_cast<std::uint8_t>((*o.model)[k]);
    return id;
}

}  // namespace

int runPack(const PackCommandOptions& o) {
    const auto model = modelFrom(o);
    if (!model) return kExitBadFile;
    VersionChars version{};
    if (o.version.size() != version.size()) {
        printError("--version needs exactly 3 characters (100 for V1.00), got '" +
                   terminalText(o.version) + "'");
        return kExitBadFile;
    }
    for (std::size_t k = 0; k < version.size(); ++k)
        version[k] = static_cast<std::uint8_t>(o.version[k]);

    std::error_code ec;
    if (!std::filesystem::is_regular_file(o.body, ec)) {
        printError("body '" + o.body.string() + "' is not a readable file" +
                   (ec ? ": " + ec.message() : std::string()));
        return kExitBadFile;
    }
    if (!o.force && std::filesystem::exists(o.out, ec)) {
        printError("'" + o.out.string() + "' already exists; use --force to replace it");
        return kExitBadFile;
    }
    for (std::uint8_t b : *model) {
        if (b >= 0x80) {
            // The loader accepts such a file, but no MIDI reply can carry the
            // byte, so no device will ever be found for it.
            std::fprintf(stderr,
                         "warning: model ID byte %02X is not a MIDI data byte; "
                         "no device can answer to this image\n",
                         b);
            break;
        }
    }

    PackOptions pack;
    pack.modelId = *model;
    pack.version = version;
    pack.trailerByte8 = static_cast<std::uint8_t>(o.byte8);
    pack.trailerByte9 = static_cast<std::uint8_t>(o.byte9);
    pack.overwrite = o.force;
    try {
        packFirmwareFile(o.body, o.out, pack);
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitBadFile;
    }
    std::printf("Wrote %s: %s, model %s (%s)\n", o.out.string().c_str(),
                terminalText(descriptionText(pack.modelId, pack.version)).c_str(),
                hexBytes(pack.modelId).c_str(), printableAscii(pack.modelId).c_str());
    return kExitOk;
}

}  // namespace vantrel::cli
