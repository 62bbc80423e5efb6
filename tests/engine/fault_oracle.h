#pragma once

// The expected ending of a fault scenario, worked out from the rules a user
// is told (the pauses, the reply wait and its doubling, the ten passes, the
// pacing notes, the stall time-out and the resend limit) and from what the
// simulated device is set to do; never from the engine's code. Where these
// rules alone cannot tell the ending, the scenario draw stays out of the way
// (fault_matrix_test.cpp says where).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/upgrade.h"
#include "sim/device_model.h"

namespace vantrel::fault {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The rules' own figures, written out here rather than taken from the engine.
inline constexpr Ms kOpenPause{10};
inline constexpr Ms kFirstWait{50};
inline constexpr Ms kLongestWait{1000};
inline constexpr Ms kNormalPause{1000};
inline constexpr Ms kBetweenPasses{1000};
inline constexpr unsigned kPasses = 10;
inline constexpr std::size_t kBytesPerPacket = 28;

enum class Kind {
    Fast,   // one device answering within the first wait
    Slow,   // one device answering later than it, on the last output
    Twins,  // two devices of the model, both answering within the first wait
    Ports,  // one device in update mode whose ports fail or go
};

struct Scenario {
    unsigned index = 0;
    Kind kind = Kind::Fast;
    unsigned outputs = 10;  // port pairs
    unsigned deviceOutput = 0;
    std::optional<unsigned> twinOutput;
    std::optional<unsigned> otherModelOutput;  // a device that answers no probe of ours
    DeviceConfig device;
    DeviceConfig twin;
    std::size_t imageSize = 1;
    RunSettings settings;
    // On the device's own port pair.
    std::optional<unsigned> failSend;
    std::optional<unsigned> vanishAfterSends;
    std::optional<unsigned> vanishAfterAnswers;
    unsigned strays = 0;  // stray messages at random times on random inputs

    std::uint32_t packets() const {
        return static_cast<std::uint32_t>((imageSize + kBytesPerPacket - 1) / kBytesPerPacket);
    }
};

enum class Ending { Updated, NoDevice, Stalled, ResendLimit, Lost };

inline const char* endingName(Ending e) {
    switch (e) {
        case Ending::Updated:
            return "updated";
        case Ending::NoDevice:
            return "no device";
        case Ending::Stalled:
            return "stalled";
        case Ending::ResendLimit:
            return "resend limit";
        case Ending::Lost:
            return "lost";
    }
    return "?";
}

struct Expected {
    Ending ending = Ending::Updated;
    bool twinWins = false;
    unsigned passes = kPasses;
    std::uint32_t packet = 0;  // in the error line
    unsigned times = 0;        // ResendLimit: the requests in a row

    RunOutcome outcome() const {
        switch (ending) {
            case Ending::Updated:
                return RunOutcome::Updated;
            case Ending::NoDevice:
                return RunOutcome::NoDevice;
            case Ending::Stalled:
                return RunOutcome::Stalled;
            case Ending::ResendLimit:
                return RunOutcome::ResendLimit;
            case Ending::Lost:
                return RunOutcome::Lost;
        }
        return RunOutcome::Cancelled;
    }

    std::string line(std::uint32_t total) const {
        char text[128];
        switch (ending) {
            case Ending::Updated:
                return "Update Complete!";
            case Ending::NoDevice:
                return "ERROR:: NO found MIDI Device!!!";
            case Ending::Stalled:
                std::snprintf(text, sizeof text,
                              "ERROR:: Device stopped responding at packet %u of %u", packet,
                              total);
                return text;
            case Ending::ResendLimit:
                std::snprintf(
                    text, sizeof text,
                    "ERROR:: Device asked for packet %u again %u times in a row; stopping", packet,
                    times);
                return text;
            case Ending::Lost:
                return "ERROR:: MIDI port 'device' has gone";
        }
        return {};
    }
};

// How far apart two probes to one device are, in the passes of a fast
// device (each output: the open pause and the wait).
inline Ms passLength(unsigned outputs) {
    return outputs * (kOpenPause + kFirstWait);
}
// From a probe answered in normal mode and taken, to the probe of the next pass.
inline Ms gapAfterTakenNormal(unsigned deviceOutput) {
    return kFirstWait + kNormalPause + kBetweenPasses + deviceOutput * (kOpenPause + kFirstWait) +
           kOpenPause;
}
// From any other probe to the probe of the next pass.
inline Ms gapAfterPass(unsigned outputs) {
    return passLength(outputs) + kBetweenPasses;
}

struct Find {
    bool found = false;
    bool twin = false;
    unsigned passes = kPasses;
};

// One device that answers at once: the first pass takes its normal-mode
// answer, passes 2..N hear the rest of them, and its reboot keeps it silent
// for every probe that comes before it ends.
inline Find findFast(const Scenario& s) {
    const unsigned normal = s.device.normalAnswers;
    if (normal == 0) return {true, false, 1};
    Clock::Duration next =
        normal == 1 ? gapAfterTakenNormal(s.deviceOutput) : gapAfterPass(s.outputs);
    unsigned silent = 0;
    while (next < s.device.rebootDelay) {
        ++silent;
        next += gapAfterPass(s.outputs);
    }
    const unsigned passes = normal + silent + 1;
    return passes <= kPasses ? Find{true, false, passes} : Find{};
}

// One device on the last output, slower than the wait: its answer comes in
// the pause after the pass, so the pass after that notices it came late and
// the wait doubles from the pass after that.
inline Find findSlow(const Scenario& s) {
    Clock::Duration wait = kFirstWait;
    unsigned normalLeft = s.device.normalAnswers;
    bool lateUnnoticed = false;
    for (unsigned pass = 1; pass <= kPasses; ++pass) {
        const bool normal = normalLeft > 0;
        if (normal) --normalLeft;
        const bool inTime = s.device.replyDelay <= wait;
        if (inTime && !normal) return {true, false, pass};
        if (lateUnnoticed) wait = std::min<Clock::Duration>(2 * wait, kLongestWait);
        lateUnnoticed = !inTime;
    }
    return {};
}

// Two devices that answer at once, each probed once a pass in output order:
// the first normal-mode answer is taken (and ends its pass), later ones are
// passed over, and the first update-mode answer wins.
inline Find findTwins(const Scenario& s) {
    const bool twinFirst = *s.twinOutput < s.deviceOutput;
    unsigned left[2] = {s.device.normalAnswers, s.twin.normalAnswers};  // device, twin
    bool takenNormal = false;
    for (unsigned pass = 1; pass <= kPasses; ++pass) {
        for (const bool twin : {twinFirst, !twinFirst}) {
            unsigned& normalLeft = left[twin ? 1 : 0];
            if (normalLeft == 0) return {true, twin, pass};
            --normalLeft;
            if (!takenNormal) {
                takenNormal = true;
                break;
            }
        }
    }
    return {};
}

// One device in update mode: a failed probe costs a pass; a port gone before
// the device answered hides it for good.
inline Find findWithPortFaults(const Scenario& s) {
    if (s.vanishAfterSends == 0u || s.vanishAfterAnswers == 0u) return {};
    return {true, false, s.failSend == 0u ? 2u : 1u};
}

// The pacing notes the device sends in one transfer, in order: a next for
// each packet (the one numbered `total` being the request that ends it) and
// its resends. `forever` stands for a storm without end.
struct Note {
    bool next = true;
    std::uint32_t packet = 0;
};
inline std::vector<Note> notesOf(const DeviceConfig& c, std::uint32_t total, unsigned forever) {
    std::vector<Note> notes;
    const auto silentFrom = c.silentAfter;
    if (silentFrom == 0u) return notes;
    notes.push_back({true, 0});
    for (std::uint32_t i = 0; i < total; ++i) {
        unsigned again = 0;
        if (c.storm && c.storm->packet == i) again += c.storm->resends.value_or(forever);
        if (c.resendEvery != 0 && (i + 1) % c.resendEvery == 0) ++again;
        for (unsigned k = 0; k < again; ++k) notes.push_back({false, i});
        if (silentFrom && i + 1 >= *silentFrom) break;
        notes.push_back({true, i + 1});
    }
    if (c.dropNote && *c.dropNote < notes.size()) notes.resize(*c.dropNote);
    return notes;
}

// The tool's side: each next sends a new packet and restarts the stall
// time-out; each resend sends the last packet again, counts towards the
// limit and restarts nothing. The device answers each packet after its reply
// delay.
inline Expected writeEnding(const DeviceConfig& c, std::uint32_t total, const RunSettings& rs) {
    const auto notes = notesOf(c, total, rs.maxResends + 2);
    Expected e;
    std::uint32_t sent = 0;
    unsigned inARow = 0;
    unsigned sinceNext = 0;
    for (std::size_t k = 0; k < notes.size(); ++k) {
        ++sinceNext;
        // The first next answers StartWrite, well inside any time-out.
        if (k > 0 && sinceNext * c.replyDelay > rs.stallTimeout) break;
        if (notes[k].next) {
            if (notes[k].packet == total) return e;
            sent = notes[k].packet + 1;
            inARow = 0;
            sinceNext = 0;
        } else if (++inARow > rs.maxResends) {
            e.ending = Ending::ResendLimit;
            e.packet = sent;
            e.times = inARow;
            return e;
        }
    }
    e.ending = Ending::Stalled;
    e.packet = sent;
    return e;
}

// Port faults in the write phase (the device itself is faultless there):
// sends on its output are the probe, StartWrite and the packets; messages on
// its input are the probe's answer and the nexts. The first fault to happen
// decides: message m on the input comes after send m - 1.
inline Expected writeEndingWithPortFaults(const Scenario& s) {
    const std::uint32_t total = s.packets();
    Expected e;
    // In half-steps of the conversation: send k at 2k, input message m at 2m - 1.
    std::optional<std::uint32_t> first;
    auto fault = [&](std::uint32_t when, Ending ending, std::uint32_t packet) {
        if (first && *first <= when) return;
        first = when;
        e.ending = ending;
        e.packet = packet;
    };
    // A packet whose send failed counts as sent; the device never asks again.
    if (s.failSend && *s.failSend != 0 && *s.failSend < 2 + total)
        fault(2 * *s.failSend, Ending::Stalled, *s.failSend == 1 ? 0 : *s.failSend - 1);
    // An output that goes is noticed at once.
    if (s.vanishAfterSends && *s.vanishAfterSends != 0 && *s.vanishAfterSends < 2 + total)
        fault(2 * *s.vanishAfterSends, Ending::Lost,
              *s.vanishAfterSends == 1 ? 0 : *s.vanishAfterSends - 1);
    // An input that has carried v messages goes with the next one.
    if (s.vanishAfterAnswers && *s.vanishAfterAnswers >= 1 &&
        *s.vanishAfterAnswers <= total + 1)
        fault(2 * (*s.vanishAfterAnswers + 1) - 1, Ending::Lost, *s.vanishAfterAnswers - 1);
    return e;
}

inline Expected expectedEnding(const Scenario& s) {
    Find find;
    switch (s.kind) {
        case Kind::Fast:
            find = findFast(s);
            break;
        case Kind::Slow:
            find = findSlow(s);
            break;
        case Kind::Twins:
            find = findTwins(s);
            break;
        case Kind::Ports:
            find = findWithPortFaults(s);
            break;
    }
    Expected e;
    if (!find.found) {
        e.ending = Ending::NoDevice;
        return e;
    }
    e = s.kind == Kind::Ports ? writeEndingWithPortFaults(s)
                              : writeEnding(find.twin ? s.twin : s.device, s.packets(), s.settings);
    e.twinWins = find.twin;
    e.passes = find.passes;
    return e;
}

}  // namespace vantrel::fault
