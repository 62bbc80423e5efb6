#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/types.h"

namespace vantrel {

// What a user types for a firmware file's fields, checked in one place for
// every program. Each returns nothing and says why in `why` when the text
// cannot be used.

// Exactly five characters (bytes): "ABCDE".
std::optional<ModelId> parseModelIdChars(std::string_view text, std::string& why);
// Ten hex digits, spaces and colons allowed between them: "41 42 43 44 45".
std::optional<ModelId> parseModelIdHex(std::string_view text, std::string& why);
// Three characters ("100"), or the version as it is shown ("1.00", "V1.00").
std::optional<VersionChars> parseVersionText(std::string_view text, std::string& why);

// A warning naming every model ID byte from 80 hex up: such a byte cannot be a
// MIDI data byte, so no device can answer a Probe carrying it. Empty when the
// ID has none.
std::string modelIdHighBytesWarning(const ModelId& id);

}  // namespace vantrel
