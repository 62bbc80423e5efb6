#include "midi/rtmidi/rtmidi_host.h"

namespace vantrel::rtmidi {

// CoreMIDI and WinMM show no client names next to the ports, so there is
// nothing to tell two runs apart by.
std::string hostClientName() {
    return "vantrel";
}

// There is no ALSA here; RtMidi is not built with it.
std::optional<std::string> alsaSequencerMissing() {
    return std::nullopt;
}

}  // namespace vantrel::rtmidi
