/*
 * String helpers over RtMidi port listings. They recognise this process's own ports by a
 * client-name prefix, pull an ALSA sequencer address off a listed name, and tie a device number to
 * a port by its name and occurrence, so that the number can be found again in a later listing.
 */
#include "midi/rtmidi/rtmidi_port_names.h"

namespace vantrel::rtmidi {

namespace {
constexpr char kClientSeparator = ':';
constexpr char kAddressSeparator = ' ';
}  // namespace

// Example: client "vantrel-7" matches "vantrel-7:in 0 130:0" but not "vantrel-70:in 0", whose
// character after the prefix is '0'.
bool isClientPort(const std::string& port, const std::string& client) {
    return port.size() > client.size() && port.starts_with(client) &&
           port[client.size()] == kClientSeparator;
}

std::string listedNameOf(const std::vector<std::string>& listed, const std::string& stem) {
    const std::string* found = nullptr;
    for (const auto& name : listed) {
        const bool matches = name == stem || (name.size() > stem.size() && name.starts_with(stem) &&
                                              name[stem.size()] == kAddressSeparator);
        if (!matches) continue;
        // A second match makes the choice ambiguous, so `stem` is returned at once.
        if (found) return stem;
        found = &name;
    }
    return found ? *found : stem;
}

std::optional<std::string> sequencerAddress(const std::string& listed) {
    // The address is whatever follows the last space, for example "20:0".
    const auto space = listed.rfind(kAddressSeparator);
    if (space == std::string::npos) return std::nullopt;
    const std::string address = listed.substr(space + 1);
    const auto colon = address.find(kClientSeparator);
    // Exactly one colon with digits on both sides passes; a second colon fails the digit loop
    // below.
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        return std::nullopt;
    for (std::size_t k = 0; k < address.size(); ++k)
        if (k != colon && (address[k] < '0' || address[k] > '9')) return std::nullopt;
    return address;
}

unsigned occurrenceOf(const std::vector<std::string>& snapshot, unsigned number) {
    unsigned earlier = 0;
    // Example: {"A","B","A","A"} with number 3 gives 2. snapshot[number] must be in range.
    for (unsigned k = 0; k < number && k < snapshot.size(); ++k)
        if (snapshot[k] == snapshot[number]) ++earlier;
    return earlier;
}

int positionOf(const std::vector<std::string>& listed, const std::string& name,
               unsigned occurrence) {
    for (std::size_t k = 0; k < listed.size(); ++k) {
        if (listed[k] != name) continue;
        if (occurrence == 0) return static_cast<int>(k);
        --occurrence;
    }
    return -1;
}

}  // namespace vantrel::rtmidi
