#pragma once

#include <optional>
#include <string>

// What the RtMidi backend needs to know about the machine it runs on; one
// source file per kind of system.
namespace vantrel::rtmidi {

// The client name of this process's own ports.
std::string hostClientName();

// Why the ALSA sequencer cannot be used, when it cannot; found out quietly.
std::optional<std::string> alsaSequencerMissing();

}  // namespace vantrel::rtmidi
