#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

// The device model a firmware file is for, as sent in every Probe.
using ModelId = std::array<std::uint8_t, 5>;
// The file's version characters c0 c1 c2.
using VersionChars = std::array<std::uint8_t, 3>;

}  // namespace vantrel
