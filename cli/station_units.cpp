/*
 * For each output whose unit ended, keeps a flag that is set once it is heard silent or in normal
 * mode. answered writes an output it has no entry for, or a flagged one now in update mode, and
 * then forgets that output.
 */
#include "cli/station_units.h"

#include <algorithm>

namespace vantrel::cli {

void StationUnits::ended(const std::string& output) {
    written_[output] = false;
}

void StationUnits::present(const std::vector<std::string>& outputs) {
    std::erase_if(written_, [&](const auto& entry) {
        return std::find(outputs.begin(), outputs.end(), entry.first) == outputs.end();
    });
}

bool StationUnits::answered(const std::string& output, std::optional<DeviceMode> mode) {
    const auto done = written_.find(output);
    if (done == written_.end()) return mode.has_value();
    if (mode != DeviceMode::Update) {
        done->second = true;
        return false;
    }
    if (!done->second) return false;
    written_.erase(done);
    return true;
}

}  // namespace vantrel::cli
