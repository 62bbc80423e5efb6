#pragma once

// Drawing fault scenarios from a seed, and telling them apart in a report.
//
// Where the rules alone cannot say what happens, the draw stays out:
// - A device slower than the wait may sit anywhere, with another model's
//   device right after it, unless it answers in normal mode first: then it
//   sits on the last output (a late normal-mode answer in the next output's
//   window is taken for that output's and costs no doubling). Its answer
//   stays kWaitMargin away from the end of the pass it was probed in.
// - Slow devices reboot at once (no silence): their probes shift with the
//   wait, and a reboot that ends near one of them is a coin toss.
// - Reboot silences stay clear of the probes' times by kRebootMargin, which
//   also covers the log lines' own pauses.
// - Two devices of the model both answer within the first wait and reboot in
//   less than the pause between passes.
// - A note that arrives twice comes on a transfer without resends, silence or
//   a lost note: with those, one copy can send a packet the device has not
//   asked for yet, and which resend follows depends on the exact timing.
// - Failing and vanishing ports are on a device in update mode that paces
//   without faults, with no unrelated messages of its own on its input.
// - Reply delays stay kWaitMargin away from every reply wait; stall time-outs
//   end on half a millisecond, which no whole-millisecond delay can meet.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault_oracle.h"

namespace vantrel::fault {

using Bytes = std::vector<std::uint8_t>;

inline constexpr Ms kWaitMargin{2};
inline constexpr Ms kRebootMargin{30};
inline constexpr Clock::Duration kHalfMs = std::chrono::microseconds(500);
inline constexpr unsigned kMaxImagePackets = 40;
inline constexpr Ms kMaxFastReply{45};
inline constexpr Ms kMaxSlowReply{900};
inline constexpr Ms kMaxReboot{3500};
inline constexpr Ms kMaxTwinReboot{900};
inline constexpr unsigned kMaxStrays = 40;
inline constexpr Ms kStrayHorizon{15000};

inline const ModelId kModel{{'F', 'A', 'U', 'L', 'T'}};
inline const ModelId kOtherModel{{'O', 'T', 'H', 'E', 'R'}};

// splitmix64: the same numbers on every platform and standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(next() % n); }
    bool percent(unsigned p) { return below(100) < p; }
    Ms ms(Ms upTo) { return Ms(below(static_cast<unsigned>(upTo.count()) + 1)); }

private:
    std::uint64_t state_;
};

inline bool nearAnyWait(Ms delay) {
    for (const Ms wait : {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms})
        if (delay > wait - kWaitMargin && delay < wait + kWaitMargin) return true;
    return false;
}

// Whether a slow device's late answer comes near the end of the pass that
// probed it, at some wait: a coin toss between noticing it then or later.
inline bool nearAPassEnd(const Scenario& s, Ms delay) {
    for (const Ms wait : {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms}) {
        const Clock::Duration end = passEndAfterProbe(s, wait);
        if (delay > end - kWaitMargin && delay < end + kWaitMargin) return true;
    }
    return false;
}

inline bool nearAProbe(const Scenario& s, Clock::Duration reboot) {
    if (s.device.normalAnswers == 0) return false;
    Clock::Duration probe =
        s.device.normalAnswers == 1 ? gapAfterTakenNormal(s.deviceOutput) : gapAfterPass(s.outputs);
    for (unsigned k = 0; k <= kPasses; ++k, probe += gapAfterPass(s.outputs))
        if (reboot > probe - kRebootMargin && reboot < probe + kRebootMargin) return true;
    return false;
}

inline unsigned pickOf(Rng& rng, std::initializer_list<unsigned> values) {
    return *(values.begin() + rng.below(static_cast<unsigned>(values.size())));
}

// Resends, storms, silence and lost or doubled notes in one transfer.
inline void drawWriteFaults(Rng& rng, DeviceConfig& c, std::uint32_t packets) {
    if (rng.percent(35)) c.resendEvery = 1 + rng.below(5);
    if (rng.percent(25)) {
        const unsigned choice = rng.below(3);
        c.storm = ResendStorm{rng.below(packets), choice == 0   ? std::optional<unsigned>(15)
                                                  : choice == 1 ? std::nullopt
                                                                : std::optional(1 + rng.below(30))};
    }
    if (rng.percent(15)) c.silentAfter = rng.below(packets + 1);
    if (rng.percent(15)) c.dropNote = rng.below(2 * packets + 3);
    const bool plain = c.resendEvery == 0 && !c.storm && !c.silentAfter && !c.dropNote;
    if (plain && rng.percent(25)) {
        c.repeatNote = rng.below(packets + 2);
        c.repeatDelay = Ms(1 + rng.below(50));
    }
}

inline Scenario drawScenario(Rng& rng, unsigned index) {
    Scenario s;
    s.index = index;
    const unsigned kindDraw = rng.below(100);
    s.kind = kindDraw < 45   ? Kind::Fast
             : kindDraw < 65 ? Kind::Slow
             : kindDraw < 80 ? Kind::Twins
                             : Kind::Ports;
    s.imageSize = 1 + rng.below(kMaxImagePackets * kBytesPerPacket);
    s.settings.stallTimeout = Ms(pickOf(rng, {1500, 3000, 30000})) + kHalfMs;
    s.settings.maxResends = rng.percent(60) ? timing::kDefaultMaxResends : 1 + rng.below(30);
    s.deviceOutput = pickOf(rng, {0, 1, 9});
    s.outputs = rng.percent(80) ? 10 : s.deviceOutput + 1;
    s.device.modelId = kModel;
    s.device.garbage = rng.percent(30);
    s.strays = rng.percent(50) ? 1 + rng.below(kMaxStrays) : 0;

    switch (s.kind) {
        case Kind::Fast:
            s.device.replyDelay = rng.ms(kMaxFastReply);
            s.device.normalAnswers = rng.below(11);
            do {
                s.device.rebootDelay = rng.ms(rng.percent(40) ? 1000ms : kMaxReboot) + kHalfMs;
            } while (nearAProbe(s, s.device.rebootDelay));
            drawWriteFaults(rng, s.device, s.packets());
            break;
        case Kind::Slow:
            s.device.normalAnswers = rng.percent(70) ? 0 : 1 + rng.below(10);
            if (s.device.normalAnswers > 0 || s.deviceOutput + 1 >= s.outputs) {
                s.outputs = s.deviceOutput + 1;
            } else if (rng.percent(60)) {
                s.otherModelOutput = s.deviceOutput + 1;
            }
            do {
                s.device.replyDelay =
                    kMaxFastReply + 1ms + rng.ms(kMaxSlowReply - kMaxFastReply - 1ms);
            } while (nearAnyWait(std::chrono::duration_cast<Ms>(s.device.replyDelay)) ||
                     nearAPassEnd(s, std::chrono::duration_cast<Ms>(s.device.replyDelay)));
            drawWriteFaults(rng, s.device, s.packets());
            break;
        case Kind::Twins: {
            s.outputs = 10;
            s.deviceOutput = rng.below(10);
            unsigned twin = rng.below(9);
            s.twinOutput = twin >= s.deviceOutput ? twin + 1 : twin;
            s.twin = s.device;
            for (DeviceConfig* c : {&s.device, &s.twin}) {
                c->replyDelay = rng.ms(kMaxFastReply);
                const unsigned normal = rng.below(10);
                c->normalAnswers = normal < 5   ? 0
                                   : normal < 8 ? 1 + rng.below(3)
                                                : 4 + rng.below(7);
                c->rebootDelay = rng.ms(kMaxTwinReboot);
                drawWriteFaults(rng, *c, s.packets());
            }
            break;
        }
        case Kind::Ports: {
            s.device.replyDelay = rng.ms(kMaxFastReply);
            const unsigned upTo = s.packets() + 4;
            switch (rng.below(3)) {
                case 0:
                    s.failSend = rng.below(upTo);
                    break;
                case 1:
                    s.vanishAfterSends = rng.below(upTo);
                    break;
                default:
                    s.vanishAfterAnswers = rng.below(upTo);
                    s.device.garbage = false;
                    break;
            }
            break;
        }
    }
    const unsigned first = std::min(s.deviceOutput, s.twinOutput.value_or(s.deviceOutput));
    if (first > 0 && !s.otherModelOutput && rng.percent(40)) s.otherModelOutput = rng.below(first);
    return s;
}

inline std::string describe(const Scenario& s) {
    std::ostringstream out;
    auto device = [&out](const char* name, unsigned output, const DeviceConfig& c) {
        out << " " << name << "@" << output << "{delay " << Ms(c.replyDelay.count() / 1000).count()
            << "ms, normal " << c.normalAnswers << ", reboot " << c.rebootDelay.count() << "us";
        if (c.garbage) out << ", garbage";
        if (c.resendEvery) out << ", resend every " << c.resendEvery;
        if (c.storm)
            out << ", storm at " << c.storm->packet << " x"
                << (c.storm->resends ? std::to_string(*c.storm->resends) : "ever");
        if (c.silentAfter) out << ", silent after " << *c.silentAfter;
        if (c.dropNote) out << ", drop note " << *c.dropNote;
        if (c.repeatNote)
            out << ", note " << *c.repeatNote << " twice +" << c.repeatDelay.count() << "us";
        out << "}";
    };
    out << "scenario " << s.index << ": " << s.outputs << " outputs, " << s.imageSize << " bytes ("
        << s.packets() << " packets), stall " << s.settings.stallTimeout.count()
        << "us, max resends " << s.settings.maxResends << ", " << s.strays << " strays;";
    device("device", s.deviceOutput, s.device);
    if (s.twinOutput) device("twin", *s.twinOutput, s.twin);
    if (s.otherModelOutput) out << " other model@" << *s.otherModelOutput;
    if (s.failSend) out << " fail send " << *s.failSend;
    if (s.vanishAfterSends) out << " output gone after " << *s.vanishAfterSends << " sends";
    if (s.vanishAfterAnswers) out << " input gone after " << *s.vanishAfterAnswers << " answers";
    return out.str();
}

// Messages a correct tool passes over: near misses of the pacing notes and
// of a ProbeReply, other channels and models, running-status fragments and
// SysEx of any length.
inline Bytes strayMessage(Rng& rng) {
    const Bytes nearNotes[] = {{0x90, 0x51, 0x55}, {0x90, 0x61, 0x01}, {0x91, 0x51, 0x54},
                               {0x80, 0x51, 0x54}, {0x90, 0x51},       {0x90},
                               {0x51, 0x54},       {0xA0, 0x61, 0x00}, {0xF8}};
    switch (rng.below(5)) {
        case 0:
            return nearNotes[rng.below(std::size(nearNotes))];
        case 1: {  // a reply of the model in a mode that is neither 1 nor 2
            Bytes reply{0xF0};
            reply.insert(reply.end(), kModel.begin(), kModel.end());
            reply.insert(reply.end(),
                         {0x00, 0x65, static_cast<std::uint8_t>(rng.percent(50) ? 0 : 3), 0xF7});
            return reply;
        }
        case 2: {  // another model's update reply, or ours one byte off in length
            Bytes reply{0xF0};
            const ModelId& id = rng.percent(50) ? kOtherModel : kModel;
            reply.insert(reply.end(), id.begin(), id.end());
            reply.insert(reply.end(), {0x00, 0x65, 0x02});
            if (&id == &kModel) {
                if (rng.percent(50))
                    reply.push_back(0x00);
                else
                    reply.pop_back();
            }
            reply.push_back(0xF7);
            return reply;
        }
        case 3: {
            Bytes sysex{0xF0};
            for (unsigned k = rng.below(40); k > 0; --k)
                sysex.push_back(static_cast<std::uint8_t>(rng.below(0x80)));
            sysex.push_back(0xF7);
            // Random bytes that happen to make a reply of ours get a mode of 3.
            if (sysex.size() == 10 && std::equal(kModel.begin(), kModel.end(), sysex.begin() + 1))
                sysex[8] = 3;
            return sysex;
        }
        default: {
            Bytes note{static_cast<std::uint8_t>(0x80 + rng.below(0x70)),
                       static_cast<std::uint8_t>(rng.below(0x80)),
                       static_cast<std::uint8_t>(rng.below(0x80))};
            if (note == Bytes{0x90, 0x51, 0x54} || note == Bytes{0x90, 0x61, 0x00}) note[2] ^= 1;
            return note;
        }
    }
}

inline const char* kindName(Kind k) {
    switch (k) {
        case Kind::Fast:
            return "fast device";
        case Kind::Slow:
            return "slow device";
        case Kind::Twins:
            return "two devices";
        case Kind::Ports:
            return "port faults";
    }
    return "?";
}

}  // namespace vantrel::fault
