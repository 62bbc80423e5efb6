#pragma once

#include <optional>
#include <string>
#include <vector>

// How RtMidi names ports, for recognising them in a listing. ALSA ports are
// listed as "<client>:<port> C:P", C:P being the sequencer address; CoreMIDI
// lists a virtual port by the name it was made with; WinMM has no client names.
namespace vantrel::rtmidi {

// Whether `port`, as listed, is one of the ports of the client `client`.
bool isClientPort(const std::string& port, const std::string& client);

// The name under which the port made as `stem` appears in `listed`: `stem`
// itself, or `stem` with a sequencer address after it. When there is no such
// port, or several (clients of the same name), the best that can be said is
// `stem`.
std::string listedNameOf(const std::vector<std::string>& listed, const std::string& stem);

// The sequencer address "C:P" at the end of an ALSA listing ("USB MIDI:USB
// MIDI MIDI 1 20:0"), which names the port for as long as its client exists,
// whoever looks; none when the listing ends in no address.
std::optional<std::string> sequencerAddress(const std::string& listed);

// Two identical devices list under the same name. A device number is tied to
// its port by the name and by how many ports of that name come before it in
// the snapshot: the occurrence to look for when the port is opened.
unsigned occurrenceOf(const std::vector<std::string>& snapshot, unsigned number);
// The position of the `occurrence`-th port called `name` in `listed`, or -1.
int positionOf(const std::vector<std::string>& listed, const std::string& name,
               unsigned occurrence);

}  // namespace vantrel::rtmidi
