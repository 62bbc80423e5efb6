/*
 * Builds the list of MIDI systems compiled into this build, each as a name, a factory for its
 * backend and, where it has them, a factory for virtual ports, and picks from that list by name.
 * Both openMidiSystem and openVirtualDevice go through chosen(), which yields every system for
 * "auto" or just the named one, then try the candidates in list order and turn each failure into a
 * "name: why" line. A system that opens but lists no ports is only a fallback, so "auto" prefers
 * one that sees devices.
 */
#include "midi/system/midi_system.h"

#include <functional>
#include <stdexcept>
#include <utility>

#ifdef VANTREL_WITH_RTMIDI
#include "midi/rtmidi/rtmidi_backend.h"
#include "midi/rtmidi/rtmidi_virtual_device.h"
#endif
#ifdef VANTREL_WITH_JACK
#include "midi/jack/jack_backend.h"
#include "midi/jack/jack_virtual_device.h"
#endif
#ifdef VANTREL_WITH_WINMM
#include "midi/winmm/winmm_backend.h"
#endif

namespace vantrel {

namespace {

// Accepted as another name for the system listed as "core"; chosen() maps it before the lookup.
constexpr const char* kCoreMidiAlias = "coremidi";
constexpr const char* kCoreMidi = "core";

struct MidiSystem {
    std::string name;
    std::function<std::unique_ptr<MidiBackend>()> open;
    // Empty where the system has no virtual ports.
    std::function<std::unique_ptr<MidiVirtualDevice>(const std::string&,
                                                     MidiVirtualDevice::Receiver, bool)>
        openVirtual;
};

// Rebuilt on every call. The order is RtMidi's APIs as compiledApis() gives them, then JACK, then
// WinMM, and "auto" tries them in that order.
std::vector<MidiSystem> systems() {
    std::vector<MidiSystem> list;
#ifdef VANTREL_WITH_RTMIDI
    for (const std::string& api : RtMidiBackend::compiledApis()) {
        // Each factory holds its own copy of `api`, so it stays valid after this loop and its list
        // of names are gone.
        list.push_back({api, [api] { return std::make_unique<RtMidiBackend>(api); },
                        [api](const std::string& name, MidiVirtualDevice::Receiver receiver,
                              bool /*ownOutputClient: no clients there*/) {
                            return std::make_unique<RtMidiVirtualDevice>(api, name,
                                                                         std::move(receiver));
                        }});
    }
#endif
#ifdef VANTREL_WITH_JACK
    list.push_back({"jack", [] { return std::make_unique<JackBackend>(); },
                    [](const std::string& name, MidiVirtualDevice::Receiver receiver,
                       bool ownOutputClient) {
                        return std::make_unique<JackVirtualDevice>(name, std::move(receiver),
                                                                   ownOutputClient);
                    }});
#endif
#ifdef VANTREL_WITH_WINMM
    // No virtual-port factory here, so openVirtualDevice records WinMM as having no virtual ports
    // and moves on.
    list.push_back({"winmm", [] { return std::make_unique<WinMmBackend>(); }, nullptr});
#endif
    return list;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    // The separator goes only between parts: {"a", "b"} with ", " gives "a, b".
    for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

// The systems a name stands for, in the order to try them.
std::vector<MidiSystem> chosen(const std::string& name) {
    auto all = systems();
    if (name == kAutoMidiSystem) return all;
    const std::string wanted = name == kCoreMidiAlias ? kCoreMidi : name;
    for (auto& system : all)
        if (system.name == wanted) return {std::move(system)};
    // The message lists "auto" first, then every name from midiSystemNames().
    auto names = midiSystemNames();
    names.insert(names.begin(), kAutoMidiSystem);
    throw std::invalid_argument("MIDI system \"" + name +
                                "\" is not available here; available: " + joined(names, ", "));
}

}  // namespace

std::vector<std::string> midiSystemNames() {
    std::vector<std::string> names;
    for (const auto& system : systems()) names.push_back(system.name);
    return names;
}

OpenedMidiSystem openMidiSystem(const std::string& name) {
    OpenedMidiSystem result;
    // Keeps the first system that started but listed no ports, used only if no later system has
    // any.
    std::unique_ptr<MidiBackend> firstStarted;
    std::vector<std::string> failures;
    for (const auto& system : chosen(name)) {
        std::unique_ptr<MidiBackend> backend;
        try {
            // Only a failure to open is recorded and skipped; the loop then goes on to the next
            // candidate.
            backend = system.open();
        } catch (const std::exception& e) {
            failures.push_back(system.name + ": " + e.what());
            continue;
        }
        // The name lists are filled only by refresh(), so it must run before they are checked.
        backend->refresh();
        if (!backend->inputNames().empty() || !backend->outputNames().empty()) {
            result.backend = std::move(backend);
            break;
        }
        // Later portless systems are destroyed at the end of their iteration.
        if (!firstStarted) firstStarted = std::move(backend);
    }
    if (!result.backend) result.backend = std::move(firstStarted);
    // This is reached with no failures only when chosen() returned nothing, which happens for
    // "auto" in a build with no systems.
    if (!result.backend)
        throw std::runtime_error(
            "no MIDI system could be started (" +
            (failures.empty() ? std::string("none is built in") : joined(failures, "; ")) + ")");
    // Holds only the systems that failed to open; portless systems that were passed over are not
    // listed.
    result.skipped = std::move(failures);
    return result;
}

std::unique_ptr<MidiVirtualDevice> openVirtualDevice(const std::string& system,
                                                     const std::string& deviceName,
                                                     MidiVirtualDevice::Receiver receiver,
                                                     bool ownOutputClient) {
    std::vector<std::string> failures;
    for (const auto& candidate : chosen(system)) {
        if (!candidate.openVirtual) {
            failures.push_back(candidate.name + ": it has no virtual ports");
            continue;
        }
        try {
            // The receiver is passed by value, so each attempt gets a copy and a later candidate
            // still has it after an earlier one failed.
            return candidate.openVirtual(deviceName, receiver, ownOutputClient);
        } catch (const std::exception& e) {
            failures.push_back(candidate.name + ": " + e.what());
        }
    }
    throw std::runtime_error("cannot make virtual MIDI ports \"" + deviceName + "\" (" +
                             (failures.empty() ? std::string("no MIDI system is built in")
                                               : joined(failures, "; ")) +
                             ")");
}

}  // namespace vantrel
