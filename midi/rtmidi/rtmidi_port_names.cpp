#include "midi/rtmidi/rtmidi_port_names.h"

namespace vantrel::rtmidi {

namespace {
constexpr char kClientSeparator = ':';
constexpr char kAddressSeparator = ' ';
}  // namespace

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
        if (found) return stem;
        found = &name;
    }
    return found ? *found : stem;
}

unsigned occurrenceOf(const std::vector<std::string>& snapshot, unsigned number) {
    unsigned earlier = 0;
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
