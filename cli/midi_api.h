#pragma once

#include <memory>
#include <string>

#include "midi/rtmidi/rtmidi_backend.h"

namespace vantrel::cli {

// The backend for an --api value, or nothing after a message on stderr; then
// `failure` holds the exit code: a name this build lacks is a bad value, an
// API that does not start is a failure of its own.
std::unique_ptr<RtMidiBackend> openMidiBackend(const std::string& api, int& failure);

}  // namespace vantrel::cli
