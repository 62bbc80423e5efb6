#include <unistd.h>

#include "midi/rtmidi/rtmidi_host.h"

namespace vantrel::rtmidi {

namespace {
constexpr const char* kAlsaSequencer = "/dev/snd/seq";
}  // namespace

// ALSA lists every client by name; the process id keeps two runs of the tool
// apart, and lets each recognise its own ports.
std::string hostClientName() {
    return "vantrel-" + std::to_string(getpid());
}

std::optional<std::string> alsaSequencerMissing() {
    if (access(kAlsaSequencer, R_OK | W_OK) == 0) return std::nullopt;
    return std::string("no ALSA sequencer (") + kAlsaSequencer + ")";
}

}  // namespace vantrel::rtmidi
