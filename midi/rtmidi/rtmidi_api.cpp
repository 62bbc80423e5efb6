#include "midi/rtmidi/rtmidi_api.h"

#include <algorithm>
#include <stdexcept>

#include "midi/rtmidi/rtmidi_host.h"

namespace vantrel::rtmidi {

namespace {

constexpr const char* kCoreMidiAlias = "coremidi";
constexpr const char* kCoreMidi = "core";
constexpr const char* kTrailingBlanks = " \t\r\n";

// SysEx is how the device and the tool talk; timing and active sensing are of
// no use to either.
constexpr bool kIgnoreSysEx = false;
constexpr bool kIgnoreTiming = true;
constexpr bool kIgnoreActiveSensing = true;

// JACK has a backend of its own, which takes its ports down in an order
// libjack survives; the dummy and Web MIDI APIs carry no MIDI for us.
bool isOffered(RtMidi::Api api) {
    return api == RtMidi::LINUX_ALSA || api == RtMidi::MACOSX_CORE || api == RtMidi::WINDOWS_MM;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

}  // namespace

std::vector<RtMidi::Api> offeredApis() {
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::erase_if(compiled, [](RtMidi::Api api) { return !isOffered(api); });
    return compiled;
}

std::vector<std::string> offeredApiNames() {
    std::vector<std::string> names;
    for (const RtMidi::Api api : offeredApis()) names.push_back(apiName(api));
    return names;
}

std::string apiName(RtMidi::Api api) {
    return RtMidi::getApiName(api);
}

RtMidi::Api resolveApi(const std::string& name) {
    const std::string wanted = name == kCoreMidiAlias ? kCoreMidi : name;
    const auto offered = offeredApis();
    const auto it = std::find_if(offered.begin(), offered.end(),
                                 [&](RtMidi::Api api) { return apiName(api) == wanted; });
    if (it == offered.end())
        throw std::invalid_argument(
            "MIDI system \"" + name +
            "\" is not available through RtMidi here; it offers: " + joined(offeredApiNames()));
    return *it;
}

std::optional<std::string> whyNotStartable(RtMidi::Api api) {
    if (api == RtMidi::LINUX_ALSA) return alsaSequencerMissing();
    return std::nullopt;
}

void passSysEx(RtMidiIn& in) {
    in.ignoreTypes(kIgnoreSysEx, kIgnoreTiming, kIgnoreActiveSensing);
}

void closePortQuietly(RtMidi& midi) {
    try {
        midi.closePort();
    } catch (const std::exception&) {
        // The port goes with its object in any case.
    }
}

void ErrorTrap::callback(RtMidiError::Type type, const std::string& text, void* user) {
    // Debug warnings are chatter; a plain warning is how RtMidi reports a
    // message it could not send, so it counts.
    if (type == RtMidiError::DEBUG_WARNING) return;
    auto* trap = static_cast<ErrorTrap*>(user);
    std::lock_guard lock(trap->mutex_);
    if (trap->error_) return;  // the first report names the cause; later ones follow from it
    std::string reason = text;
    reason.erase(reason.find_last_not_of(kTrailingBlanks) + 1);
    trap->error_ = std::move(reason);
}

void ErrorTrap::reset() {
    std::lock_guard lock(mutex_);
    error_.reset();
}

std::optional<std::string> ErrorTrap::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace vantrel::rtmidi
