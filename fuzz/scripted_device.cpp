/*
 * Stands between an upgrade run and a MemoryBackend as its port set, counting every send and
 * passing it to the backend. While the device's own output pair is open, each send also reaches
 * the DeviceModel, and one script byte then decides how its replies come back. All choices are
 * read in call order from the one ByteReader, so an input replays the same run. followed_ stays
 * set only while no prelude message was scheduled and every answer came AtOnce or After.
 */
#include "fuzz/scripted_device.h"

#include <chrono>
#include <utility>

#include "fuzz/fuzz_check.h"

namespace vantrel::fuzz {

namespace {

using namespace std::chrono_literals;

constexpr unsigned kActionMask = 7;
// The low three bits of a code pick the Action and the five above give its parameter, 0 to 31. For
// example, code 43 is Twice with parameter 5, so the copy follows 50 ms later.
constexpr unsigned kParamShift = 3;
constexpr auto kDoubleStep = 10ms;
constexpr auto kLateStep = 50ms;
// Script-chosen inputs reach two past the ten that are listened to.
constexpr unsigned kInputChoices = 12;
constexpr unsigned kMaxPrelude = 8;

enum class Action { AtOnce, After, Silent, Twice, Late, OtherInput, Add, Replace };

}  // namespace

ScriptedDevice::ScriptedDevice(MemoryBackend& ports, Clock& clock, DeviceModel& device,
                               unsigned devicePair, ByteReader& script, Clock::Duration latency)
    : ports_(ports),
      clock_(clock),
      device_(device),
      pair_(devicePair),
      script_(script),
      latency_(latency) {}

ScriptedDevice::Bytes ScriptedDevice::messageFrom() {
    const ModelId& id = device_.config().modelId;
    auto reply = [&id](std::uint8_t vh, std::uint8_t vl, std::uint8_t mode) {
        return Bytes{0xF0, id[0], id[1], id[2], id[3], id[4], vh, vl, mode, 0xF7};
    };
    switch (script_.byte() % 8) {
        case 0: {
            // The bytes are read into locals first, fixing the order as mode, then the high
            // version byte, then the low one.
            const std::uint8_t mode = script_.byte();
            const std::uint8_t vh = script_.byte();
            return reply(vh, script_.byte(), mode);
        }
        case 1:
            return {0x90, 0x51, 0x54};
        case 2:
            return {0x90, 0x61, 0x00};
        case 3: {
            const auto raw = script_.bytes(script_.byte());
            return Bytes(raw.begin(), raw.end());
        }
        case 4: {
            Bytes other = reply(0x00, 0x65, 0x02);
            // Flips one bit in the last model ID byte, making this a reply for another model.
            other[5] ^= 0x01;
            return other;
        }
        case 5: {
            Bytes note{0x90, 0x51, 0x54};
            const std::uint8_t where = script_.byte();
            const std::uint8_t flip = script_.byte();
            // A zero flip becomes 1, so the note always differs from the exact pacing note.
            note[where % note.size()] ^= flip == 0 ? 1 : flip;
            return note;
        }
        case 6:
            return reply(0x00, 0x65, 0x02);
        default:
            return reply(0x00, 0x65, 0x01);
    }
}

unsigned ScriptedDevice::inputFrom() {
    return script_.byte() % kInputChoices;
}

void ScriptedDevice::deliver(unsigned input, Bytes bytes, Clock::Duration after) {
    // The round-trip latency is added to every delivery, including prelude messages.
    ports_.inject(input, std::move(bytes), after + latency_);
}

void ScriptedDevice::schedulePrelude() {
    // Between 0 and 8 messages, each due after up to 65535 ms. Any one of them clears followed_.
    const unsigned count = script_.byte() % (kMaxPrelude + 1);
    for (unsigned k = 0; k < count; ++k) {
        const auto at = std::chrono::milliseconds(script_.u16());
        const unsigned input = inputFrom();
        deliver(input, messageFrom(), at);
        followed_ = false;
    }
}

bool ScriptedDevice::openInput(unsigned number, InputHandler handler) {
    return ports_.openInput(number, std::move(handler));
}

bool ScriptedDevice::openOutput(unsigned number) {
    const bool opened = ports_.openOutput(number);
    // Opening any other output, or a failed open, leaves the device deaf to sends.
    deviceOutputOpen_ = opened && number == pair_;
    return opened;
}

void ScriptedDevice::closeOutput() {
    ports_.closeOutput();
    deviceOutputOpen_ = false;
}

bool ScriptedDevice::send(std::span<const std::uint8_t> bytes) {
    // Counted before the backend is tried, so failed sends count toward the limit too. A limit of
    // 0 imposes none.
    ++sends_;
    FUZZ_CHECK(sendLimit_ == 0 || sends_ <= sendLimit_,
               "the run ends: it never sends more than the device could have asked for");
    if (!ports_.send(bytes)) return false;
    if (deviceOutputOpen_) answer(device_.receive(bytes, clock_.now()));
    return true;
}

void ScriptedDevice::answer(const std::vector<DeviceModel::Reply>& replies) {
    const std::uint8_t code = script_.byte();
    const auto action = static_cast<Action>(code & kActionMask);
    const unsigned param = code >> kParamShift;
    const auto paramMs = std::chrono::milliseconds(param);

    auto all = [&](unsigned input, Clock::Duration extra) {
        for (const auto& r : replies) deliver(input, r.bytes, r.delay + extra);
    };
    switch (action) {
        case Action::AtOnce:
            // AtOnce and After return here, so only they keep followed_ set.
            all(pair_, {});
            return;
        case Action::After:
            all(pair_, paramMs);
            return;
        case Action::Silent:
            break;
        case Action::Twice:
            all(pair_, {});
            // A parameter of 0 doubles each reply at the same instant.
            all(pair_, param * kDoubleStep);
            break;
        case Action::Late:
            all(pair_, param * kLateStep);
            break;
        case Action::OtherInput:
            // The chosen input may be the device's own pair, and this still counts as leaving the
            // protocol.
            all(param % kInputChoices, {});
            break;
        case Action::Add: {
            all(pair_, {});
            const unsigned input = inputFrom();
            deliver(input, messageFrom(), paramMs);
            break;
        }
        case Action::Replace: {
            const unsigned input = inputFrom();
            deliver(input, messageFrom(), paramMs);
            break;
        }
    }
    followed_ = false;
}

}  // namespace vantrel::fuzz
