#include "app/run_environment.h"

#include "engine/system_clock.h"
#include "midi/system/midi_system.h"

namespace vantrel {

// Other programs' refusals name the window by its program name.
SystemEnvironment::SystemEnvironment()
    : clock_(std::make_unique<SystemClock>()),
      outputLock_(std::make_unique<SystemOutputLock>("vantrel")) {}
SystemEnvironment::~SystemEnvironment() = default;

Clock& SystemEnvironment::clock() {
    return *clock_;
}

// The steady clock reads the same from any thread.
Clock& SystemEnvironment::displayClock() {
    return *clock_;
}

std::vector<std::string> SystemEnvironment::midiApis() const {
    std::vector<std::string> apis{kAutoMidiSystem};
    for (auto& api : midiSystemNames()) apis.push_back(api);
    return apis;
}

std::unique_ptr<MidiBackend> SystemEnvironment::makeBackend(const std::string& api) {
    return openMidiSystem(api).backend;
}

OutputLock* SystemEnvironment::outputLock() {
    return outputLock_.get();
}

void SystemEnvironment::ignoreHeldLocks() {
    outputLock_ =
        std::make_unique<SystemOutputLock>("vantrel", SystemOutputLock::Settings{{}, true});
}

}  // namespace vantrel
