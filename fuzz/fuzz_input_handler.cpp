// Arbitrary messages on up to ten inputs (and on slots past them), during
// discovery and the write phase, straight into the port set's input handler.
// Only an exact ProbeReply for the loaded model ID, and while writing the two
// exact pacing notes, may change the upgrade state; the expected change is
// worked out here from the message layouts alone.
//
// Input: one byte choosing the model ID (see modelFor), then records of
//   header  bits 0-3: input slot (10..15 lie beyond the slots)
//           bits 4-5: write state before the message (0 keep, 1 idle,
//                     2 writing, 3 done)
//           bits 6-7: 0 nothing, 1 open a new probe window, 2 close it,
//                     3 the worker takes the pacing request
//   length  then that many message bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/upgrade_state.h"
#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_check.h"
#include "midi/backend.h"
#include "midi/port_set.h"

namespace {

using namespace vantrel;
using fuzz::ByteReader;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kSlotMask = 0x0F;
constexpr unsigned kWriteStateShift = 4;
constexpr unsigned kWindowShift = 6;
constexpr unsigned kTwoBits = 3;
constexpr std::uint32_t kHiddenVersionValue = 100;

// The handler never reaches the backend; the port set only needs one to exist.
class NoBackend final : public MidiBackend {
public:
    std::string name() const override { return "none"; }
    void refresh() override {}
    std::vector<std::string> inputNames() const override { return {}; }
    std::vector<std::string> outputNames() const override { return {}; }
    bool openInput(unsigned, InputHandler) override { return false; }
    void closeInput(unsigned) override {}
    bool openOutput(unsigned) override { return false; }
    void closeOutput() override {}
    bool send(std::span<const std::uint8_t>) override { return false; }
    std::string lastError() const override { return {}; }
};

// Counts wake-ups: one, and only one, per pacing request stored.
class WakeCountingClock final : public Clock {
public:
    TimePoint now() override { return {}; }
    void sleepFor(Duration) override {}
    void waitUntil(TimePoint) override {}
    void wake() override { ++wakes; }
    unsigned wakes = 0;
};

ModelId modelFor(ByteReader& in) {
    switch (in.byte() % 4) {
        case 0:
            return {'A', 'B', 'C', 'D', 'E'};
        case 1:
            return {0x41, 0x42, 0x83, 0x44, 0x45};  // a byte no reply can carry
        case 2:
            return {0, 0, 0, 0, 0};
        default: {
            ModelId id{};
            for (auto& b : id) b = in.byte();
            return id;
        }
    }
}

// What the shared cells and the reports should be, kept beside the real ones.
struct Expected {
    std::uint32_t updateInPort = 0;
    std::uint32_t normalInPort = 0;
    std::uint32_t updateReplyWindow = 0;
    std::uint32_t normalReplyWindow = 0;
    std::uint32_t lateReplies = 0;
    std::uint32_t signal = 0;
    unsigned wakes = 0;
    std::vector<std::string> versionTexts;
};

std::string versionTextOf(std::uint32_t version) {
    const std::uint32_t hundredths = version % 100;
    return std::to_string(version / 100) + "." + (hundredths < 10 ? "0" : "") +
           std::to_string(hundredths);
}

bool isReplyFor(std::span<const std::uint8_t> m, const ModelId& id) {
    if (m.size() != kProbeReplySize || m[0] != 0xF0 || m[9] != 0xF7) return false;
    for (std::size_t k = 0; k < id.size(); ++k)
        if (id[k] >= 0x80 || m[1 + k] != id[k]) return false;
    return true;
}

bool equals(std::span<const std::uint8_t> m, const Bytes& want) {
    return m.size() == want.size() && std::equal(m.begin(), m.end(), want.begin());
}

void expectEffect(Expected& e, unsigned slot, std::span<const std::uint8_t> m, const ModelId& id,
                  WriteState writeState, std::uint32_t window) {
    if (slot >= MidiPortSet::kInputSlots || m.empty()) return;
    if (isReplyFor(m, id)) {
        const std::uint32_t version = std::uint32_t{m[6]} * 128 + m[7];
        if (version != kHiddenVersionValue) e.versionTexts.push_back(versionTextOf(version));
        const std::uint8_t mode = m[8];
        if (mode != 1 && mode != 2) return;
        (mode == 2 ? e.updateInPort : e.normalInPort) = slot + 1;
        (mode == 2 ? e.updateReplyWindow : e.normalReplyWindow) = window;
        if (window == 0) ++e.lateReplies;
        return;
    }
    if (writeState != WriteState::Writing) return;
    if (equals(m, {0x90, 0x51, 0x54})) {
        e.signal = static_cast<std::uint32_t>(DeviceSignal::Next);
        ++e.wakes;
    } else if (equals(m, {0x90, 0x61, 0x00})) {
        e.signal = static_cast<std::uint32_t>(DeviceSignal::Resend);
        ++e.wakes;
    }
}

// Keeps the version texts shown; anything else the handler reports is wrong.
class VersionStatus final : public StatusSink {
public:
    void postLogLine(std::string_view) override { unexpected(); }
    void postProgressRange(std::uint32_t) override { unexpected(); }
    void postProgressPos(std::uint32_t) override { unexpected(); }
    void showFileVersion(std::string_view) override { unexpected(); }
    void showDescription(std::string_view) override { unexpected(); }
    void showDeviceVersion(std::string_view text) override { shown.emplace_back(text); }
    void enableStart(bool) override { unexpected(); }
    std::vector<std::string> shown;

private:
    static void unexpected() {
        FUZZ_CHECK(false, "the handler reports nothing but the device's version");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    NoBackend backend;
    UpgradeState state;
    VersionStatus status;
    WakeCountingClock clock;
    MidiPortSet ports(backend, state, status, clock);
    state.modelId = modelFor(in);

    Expected e;
    std::uint32_t lastWindow = 0;
    while (!in.empty()) {
        const std::uint8_t header = in.byte();
        const unsigned slot = header & kSlotMask;
        switch ((header >> kWriteStateShift) & kTwoBits) {
            case 1:
                storeWriteState(state, WriteState::Idle);
                break;
            case 2:
                storeWriteState(state, WriteState::Writing);
                break;
            case 3:
                storeWriteState(state, WriteState::Done);
                break;
            default:
                break;
        }
        switch ((header >> kWindowShift) & kTwoBits) {
            case 1:
                state.probeWindow.store(++lastWindow);
                break;
            case 2:
                state.probeWindow.store(0);
                break;
            case 3:
                takeSignal(state);
                e.signal = 0;
                break;
            default:
                break;
        }
        const auto message = in.bytes(in.byte());

        expectEffect(e, slot, message, state.modelId, loadWriteState(state),
                     state.probeWindow.load());
        ports.onInputEvent(slot, message);

        FUZZ_CHECK(state.updateInPort.load() == e.updateInPort, "updateInPort as expected");
        FUZZ_CHECK(state.normalInPort.load() == e.normalInPort, "normalInPort as expected");
        FUZZ_CHECK(state.updateReplyWindow.load() == e.updateReplyWindow,
                   "an update-mode reply is stamped with its window");
        FUZZ_CHECK(state.normalReplyWindow.load() == e.normalReplyWindow,
                   "a normal-mode reply is stamped with its window");
        FUZZ_CHECK(state.lateReplies.load() == e.lateReplies,
                   "only replies outside every window count as late");
        FUZZ_CHECK(state.deviceSignal.load() == e.signal,
                   "only the exact pacing notes while writing store a request");
        FUZZ_CHECK(clock.wakes == e.wakes, "every stored request wakes the worker, nothing else");
        FUZZ_CHECK(status.shown.size() == e.versionTexts.size() &&
                       (status.shown.empty() || status.shown.back() == e.versionTexts.back()),
                   "each matching reply shows its version, except the hidden value");
        FUZZ_CHECK(state.updateOutPort == 0 && state.discoveryFlags == 0 && state.packetsSent == 0,
                   "the handler leaves the worker's own fields alone");
    }
    return 0;
}
