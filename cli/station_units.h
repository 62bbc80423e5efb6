#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/found_device.h"

namespace vantrel::cli {

// Which units a station writes. A unit that has been written (or tried) is
// not written again while it stays on its port: only once its output has
// gone and come back, or when it answers in update mode after it has been
// seen silent or in normal mode. Right after its transfer a device is still
// in update mode, and is the same unit until it restarts.
class StationUnits {
public:
    // A unit on `output` has ended, however it ended.
    void ended(const std::string& output);
    // The outputs there are now: a written unit whose output is not among
    // them has gone.
    void present(const std::vector<std::string>& outputs);
    // What a scan heard on `output` (none: no answer); true when a unit
    // there is to be written now.
    bool answered(const std::string& output, std::optional<DeviceMode> mode);

private:
    std::map<std::string, bool> written_;  // output -> seen silent or in normal mode since
};

}  // namespace vantrel::cli
