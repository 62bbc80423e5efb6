#include "app/run_environment.h"

#include "engine/system_clock.h"
#include "midi/rtmidi/rtmidi_backend.h"

namespace vantrel {

SystemEnvironment::SystemEnvironment() : clock_(std::make_unique<SystemClock>()) {}
SystemEnvironment::~SystemEnvironment() = default;

Clock& SystemEnvironment::clock() {
    return *clock_;
}

std::vector<std::string> SystemEnvironment::midiApis() const {
    std::vector<std::string> apis{"auto"};
    for (auto& api : RtMidiBackend::compiledApis()) apis.push_back(api);
    return apis;
}

std::unique_ptr<MidiBackend> SystemEnvironment::makeBackend(const std::string& api) {
    return std::make_unique<RtMidiBackend>(api);
}

}  // namespace vantrel
