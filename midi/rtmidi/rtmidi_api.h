#pragma once

#include <RtMidi.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the RtMidi backend and virtual device share: which of RtMidi's APIs
// they offer, how a name maps to one, whether it can start, and how RtMidi's
// errors are caught. Private to this folder, as RtMidi.h is: no public header
// of the folder includes either.
namespace vantrel::rtmidi {

// The APIs offered, in RtMidi's order of preference.
std::vector<RtMidi::Api> offeredApis();
std::vector<std::string> offeredApiNames();

// RtMidi's short name for the API ("alsa", "core", "winmm").
std::string apiName(RtMidi::Api api);

// The API a user's name stands for ("core" may also be called "coremidi").
// Throws std::invalid_argument, listing what is offered, for any other name.
RtMidi::Api resolveApi(const std::string& name);

// Why the API cannot start on this machine, found out without starting it;
// empty when it may be tried. RtMidi prints to the console when an API fails
// to start, before an error callback can be installed, so a cause we can see
// coming is looked for first.
std::optional<std::string> whyNotStartable(RtMidi::Api api);

// Collects what RtMidi reports about one object. Without a callback RtMidi
// prints its errors and throws from wherever it happens to be; with one, a
// failed open or send only shows up here. RtMidi keeps the trap's address, so
// the trap must outlive the object it is given to.
class ErrorTrap {
public:
    static void callback(RtMidiError::Type type, const std::string& text, void* user);

    void reset();
    // RtMidi's first error since the last reset; empty when there was none.
    std::optional<std::string> error() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

// Makes an RtMidiIn or RtMidiOut whose errors go to `trap`. Throws (RtMidi's
// own exception) when the API cannot start.
template <class T>
std::unique_ptr<T> makeRtMidi(RtMidi::Api api, const std::string& client, ErrorTrap& trap) {
    auto object = std::make_unique<T>(api, client);
    object->setErrorCallback(&ErrorTrap::callback, &trap);
    return object;
}

// The names of the ports RtMidi lists for `midi`; empty when listing failed.
// A port that goes away between the count and its name is left out.
template <class T>
std::vector<std::string> listPorts(T& midi) {
    std::vector<std::string> names;
    try {
        const unsigned count = midi.getPortCount();
        for (unsigned k = 0; k < count; ++k) {
            std::string name = midi.getPortName(k);
            if (!name.empty()) names.push_back(std::move(name));
        }
    } catch (const std::exception&) {
        names.clear();
    }
    return names;
}

// Lets SysEx and short messages through, and drops timing and active sensing.
void passSysEx(RtMidiIn& in);

// Closes the object's port, if it has one, and stops its input thread; the
// object is to be destroyed next, not opened again.
void closePortQuietly(RtMidi& midi);

// Runs one RtMidi call on an object whose errors go to `trap`. Empty when it
// worked, else why not: RtMidi's report, or the text of what it threw.
template <class Call>
std::optional<std::string> failureOf(ErrorTrap& trap, Call&& call) {
    trap.reset();
    try {
        call();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return trap.error();
}

}  // namespace vantrel::rtmidi
