#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

enum class DeviceMode { Normal, Update };

// "normal" or "update".
inline const char* deviceModeName(DeviceMode mode) {
    return mode == DeviceMode::Normal ? "normal" : "update";
}

// One device answer tied to one output: the output the device listens on and
// the input it answered on, by number and by name as of the search.
struct FoundDevice {
    unsigned output = 0;
    unsigned input = 0;
    std::string outputName;
    std::string inputName;
    std::uint32_t version = 0;  // the version value of its answer
    DeviceMode mode = DeviceMode::Update;
    bool operator==(const FoundDevice&) const = default;
};

}  // namespace vantrel
