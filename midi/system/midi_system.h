#pragma once

#include <memory>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

inline constexpr const char* kAutoMidiSystem = "auto";

// The MIDI systems this build can use, in the order "auto" tries them.
std::vector<std::string> midiSystemNames();

struct OpenedMidiSystem {
    std::unique_ptr<MidiBackend> backend;
    // Systems "auto" tried first and could not start, each as "name: why".
    std::vector<std::string> skipped;
};

// `name` is "auto" or one of midiSystemNames() ("coremidi" is taken for
// "core"). "auto" takes the first system with ports, else the first that
// starts. Throws std::invalid_argument for a name this build lacks (the
// message lists the choices) and std::runtime_error when no system starts
// (the message says why each did not).
OpenedMidiSystem openMidiSystem(const std::string& name);

// A simulated device's own ports on the named system ("auto": the first that
// can make them). With `ownOutputClient`, where the system has clients
// (JACK), the output is on a client of its own; elsewhere it changes
// nothing. Throws as openMidiSystem does.
std::unique_ptr<MidiVirtualDevice> openVirtualDevice(const std::string& system,
                                                     const std::string& deviceName,
                                                     MidiVirtualDevice::Receiver receiver,
                                                     bool ownOutputClient = false);

}  // namespace vantrel
