#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/protocol.h"
#include "engine/types.h"

namespace vantrel {

// An accepted firmware file, as a value: what a run sends and whom it is for.
// A run reads it and never changes it; loading another file makes another
// value, so a run can never mix two files.
struct LoadedImage {
    ModelId modelId{};
    VersionChars fileVersion{};
    std::vector<std::uint8_t> body;  // the file without its trailer
    std::uint32_t totalPackets = 0;  // DataPackets the body makes; at least 1

    std::uint32_t length() const { return static_cast<std::uint32_t>(body.size()); }
};

// An image of `body` for `model`, as the loader makes one of a file.
inline LoadedImage makeLoadedImage(const ModelId& model, std::vector<std::uint8_t> body,
                                   const VersionChars& version = {'1', '0', '0'}) {
    LoadedImage image{model, version, std::move(body), 0};
    image.totalPackets = packetCount(image.body.size());
    return image;
}

}  // namespace vantrel
