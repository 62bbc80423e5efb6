#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/upgrade.h"
#include "midi/backend.h"
#include "midi/output_lock.h"

namespace vantrel {

// What upgrade runs are made of: the clock they pause on and the MIDI ports
// they reach. The application uses real time and the MIDI systems; tests use virtual
// time and in-memory devices.
class RunEnvironment {
public:
    virtual ~RunEnvironment() = default;

    // Every pause: the worker's during a run, the window's (before a load,
    // and the loader's) while no run is under way, so never two at once.
    virtual Clock& clock() = 0;
    // Times the progress reports as the window takes them, for the rate it
    // shows; read on the window's thread only, also during a run.
    virtual Clock& displayClock() = 0;
    virtual RunSettings runSettings() const { return {}; }

    // The MIDI APIs the user may choose, "auto" first.
    virtual std::vector<std::string> midiApis() const = 0;
    // Called on the worker thread before a run that needs a new backend.
    // Throws std::exception with a plain-words message when `api` cannot be used.
    virtual std::unique_ptr<MidiBackend> makeBackend(const std::string& api) = 0;
    // The outputs `api` has now, to pick one from, on the window's thread;
    // none when it cannot be used. A connection of its own, for the names
    // only: the worker's may be in the middle of a run.
    virtual std::vector<std::string> outputNames(const std::string& api) {
        try {
            const std::unique_ptr<MidiBackend> backend = makeBackend(api);
            backend->refresh();
            return backend->outputNames();
        } catch (const std::exception&) {
            return {};
        }
    }
    // Taken for the output a run writes to, so that no other program writes
    // to it at the same time; null: none. Lives as long as the environment.
    virtual OutputLock* outputLock() { return nullptr; }
};

// Real time and the machine's MIDI ports.
class SystemEnvironment final : public RunEnvironment {
public:
    SystemEnvironment();
    ~SystemEnvironment() override;
    Clock& clock() override;
    Clock& displayClock() override;
    std::vector<std::string> midiApis() const override;
    std::unique_ptr<MidiBackend> makeBackend(const std::string& api) override;
    OutputLock* outputLock() override;
    // Outputs another program holds are written too, after a warning
    // (--ignore-lock). Before any run.
    void ignoreHeldLocks();

private:
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<SystemOutputLock> outputLock_;
};

}  // namespace vantrel
