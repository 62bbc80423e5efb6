#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "midi/rtmidi/rtmidi_backend.h"
#include "midi/rtmidi/rtmidi_port_names.h"
#include "midi/rtmidi/rtmidi_virtual_device.h"

// What can be checked of the RtMidi backend with no MIDI system to talk to:
// which APIs it offers, how it refuses the others, and how it fails where the
// ALSA sequencer is missing.
namespace vantrel {
namespace {

constexpr const char* kAlsaSequencer = "/dev/snd/seq";

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// One way to ask RtMidi for something under a MIDI system's name.
struct Maker {
    const char* what;
    std::function<void(const std::string& api)> make;
};

const std::vector<Maker>& makers() {
    static const std::vector<Maker> list = {
        {"backend", [](const std::string& api) { RtMidiBackend backend(api); }},
        {"virtual device",
         [](const std::string& api) { RtMidiVirtualDevice device(api, "vantrel-test", nullptr); }},
    };
    return list;
}

// The message of the exception E that `make` threw; a note when it threw
// something else or nothing.
template <class E>
std::string messageOf(const Maker& maker, const std::string& api) {
    try {
        maker.make(api);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<another exception: ") + e.what() + ">";
    }
    return "<no exception>";
}

TEST(RtMidiApis, OfferOnlyAlsaCoreMidiAndWinMm) {
    const auto apis = RtMidiBackend::compiledApis();
    EXPECT_FALSE(apis.empty()) << "RtMidi has no API this backend can use";
    for (const auto& api : apis)
        EXPECT_TRUE(api == "alsa" || api == "core" || api == "winmm") << api;
    EXPECT_FALSE(contains(apis, "jack"));
}

TEST(RtMidiApis, RefuseOtherNamesAndListWhatIsOffered) {
    const std::string offered = "it offers: " + joined(RtMidiBackend::compiledApis());
    // "jack" has a backend of its own; choosing among systems ("auto") is
    // done above this backend; the dummy and Web MIDI APIs carry no MIDI.
    for (const std::string api : {"jack", "auto", "", "dummy", "web", "pipewire"}) {
        for (const auto& maker : makers()) {
            SCOPED_TRACE(std::string(maker.what) + " for \"" + api + "\"");
            const std::string message = messageOf<std::invalid_argument>(maker, api);
            EXPECT_NE(message.find("\"" + api + "\""), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with(offered)) << message;
        }
    }
}

TEST(RtMidiAlsa, WithoutASequencerFailsSilentlyAndSaysWhy) {
    if (!contains(RtMidiBackend::compiledApis(), "alsa")) GTEST_SKIP() << "RtMidi lacks ALSA";
    if (std::filesystem::exists(kAlsaSequencer)) GTEST_SKIP() << "an ALSA sequencer is present";
    for (const auto& maker : makers()) {
        SCOPED_TRACE(maker.what);
        testing::internal::CaptureStderr();
        const std::string message = messageOf<std::runtime_error>(maker, "alsa");
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("no ALSA sequencer"), std::string::npos) << message;
        EXPECT_NE(message.find(kAlsaSequencer), std::string::npos) << message;
        EXPECT_EQ(printed, "") << "RtMidi was allowed to start and complain";
    }
}

TEST(RtMidiPortNames, OwnPortsAreThoseOfTheClientName) {
    const std::string client = "vantrel-12";
    struct Case {
        const char* description;
        const char* port;
        bool own;
    };
    const Case cases[] = {
        {"our input port", "vantrel-12:in 0 128:0", true},
        {"our output port", "vantrel-12:out 129:0", true},
        {"a process whose id starts alike", "vantrel-123:in 0 130:0", false},
        {"a device named after us", "vantrel-12-sim-in:in 131:0", false},
        {"the bare client name", "vantrel-12", false},
        {"another client", "Midi Through:Midi Through Port-0 14:0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtmidi::isClientPort(c.port, client), c.own) << c.description;
}

TEST(RtMidiPortNames, AVirtualPortIsFoundWithItsAddress) {
    const std::string stem = "sim-in:in";
    struct Case {
        const char* description;
        std::vector<std::string> listed;
        std::string expected;
    };
    const Case cases[] = {
        {"one match among others",
         {"Midi Through:Midi Through Port-0 14:0", "sim-in:in 128:0", "sim-in:in2 128:1"},
         "sim-in:in 128:0"},
        {"listed by its own name (CoreMIDI)", {"sim-in:in"}, "sim-in:in"},
        {"two clients of the same name", {"sim-in:in 128:0", "sim-in:in 130:0"}, "sim-in:in"},
        {"only a longer name", {"sim-in:inner 128:0"}, "sim-in:in"},
        {"nothing listed", {}, "sim-in:in"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtmidi::listedNameOf(c.listed, stem), c.expected) << c.description;
}

// The address is what keeps two programs off one ALSA port, so a listing
// that ends in anything else gives none rather than a wrong one.
TEST(RtMidiPortNames, TheSequencerAddressIsTheListingsLastWord) {
    struct Case {
        const char* description;
        const char* listed;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"a device", "USB MIDI:USB MIDI MIDI 1 20:0", "20:0"},
        {"a virtual port", "sim-in:in 128:3", "128:3"},
        {"CoreMIDI lists no address", "USB MIDI", std::nullopt},
        {"no port number", "sim-in:in 128:", std::nullopt},
        {"no client number", "sim-in:in :0", std::nullopt},
        {"letters in it", "sim-in:in 12a:0", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtmidi::sequencerAddress(c.listed), c.address) << c.description;
}

// Two identical devices (WinMM and CoreMIDI list both as "USB MIDI"): each
// number must open its own port, also when our own ports or others come
// between them in the current listing.
TEST(RtMidiPortNames, SameNamedPortsMapToTheirOwnPort) {
    const std::vector<std::string> snapshot = {"Synth", "USB MIDI", "Other", "USB MIDI"};
    EXPECT_EQ(rtmidi::occurrenceOf(snapshot, 1), 0u);
    EXPECT_EQ(rtmidi::occurrenceOf(snapshot, 3), 1u);
    const std::vector<std::string> now = {"vantrel:in 0", "USB MIDI", "Synth", "USB MIDI"};
    EXPECT_EQ(rtmidi::positionOf(now, snapshot[1], rtmidi::occurrenceOf(snapshot, 1)), 1);
    EXPECT_EQ(rtmidi::positionOf(now, snapshot[3], rtmidi::occurrenceOf(snapshot, 3)), 3);
    EXPECT_EQ(rtmidi::positionOf({"USB MIDI"}, "USB MIDI", 1), -1) << "the second one has gone";
}

}  // namespace
}  // namespace vantrel
