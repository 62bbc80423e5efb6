#pragma once

#include <memory>
#include <string>

#include "midi/backend.h"

namespace vantrel::cli {

// The backend for an --api value, or nothing after a message on stderr; then
// `failure` holds the exit code: a name this build lacks is a bad value, a
// system that does not start is a failure of its own. With `verbose`, the
// systems "auto" passed over are named with the reason.
std::unique_ptr<MidiBackend> openMidiBackend(const std::string& api, int& failure,
                                             bool verbose = false);

}  // namespace vantrel::cli
