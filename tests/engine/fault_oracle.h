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
    Slow,   // one device answering later than it, anywhere, maybe another model after it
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

// One device slower than the wait. Its late answer is noticed in the pass
// that probed it when it comes before that pass's last wait ends (in a gap,
// or in a later output's window, where asking that output again refutes it);
// otherwise in the pause after the pass, so that the pass after that notices
// it. A pass that notices a late answer doubles the next one's wait. Only
// devices on the last output answer in normal mode first.
inline Clock::Duration passEndAfterProbe(const Scenario& s, Clock::Duration wait) {
    const unsigned after = s.outputs - 1 - s.deviceOutput;
    return wait + after * (kOpenPause + wait);
}
inline Find findSlow(const Scenario& s) {
    Clock::Duration wait = kFirstWait;
    unsigned normalLeft = s.device.normalAnswers;
    bool lateUnnoticed = false;
    for (unsigned pass = 1; pass <= kPasses; ++pass) {
        const bool normal = normalLeft > 0;
        if (normal) --normalLeft;
        const bool inTime = s.device.replyDelay <= wait;
        if (inTime && !normal) return {true, false, pass};
        const bool noticedNow = !inTime && s.device.replyDelay < passEndAfterProbe(s, wait);
        if (lateUnnoticed || noticedNow) wait = std::min<Clock::Duration>(2 * wait, kLongestWait);
        lateUnnoticed = !inTime && !noticedNow;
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

// One fast device in update mode whose own ports fail: the conversation on
// them, step by step. Sends on its output are counted from 0 (a failed one
// too, while the output is there; a gone output cannot be opened, so nothing
// more is counted), messages on its input from 1. Every other output stays
// silent, so an answer on the device's output must be asked for again
// whenever a Probe of the run had no answer before it.
struct PortFind {
    Find find;
    unsigned sends = 0;    // on the device's output before StartWrite
    unsigned carried = 0;  // on its input before the first next
};
inline PortFind findWithPortFaults(const Scenario& s) {
    PortFind r;
    bool outputGone = false;
    bool inputGone = false;
    bool failedOnce = false;
    bool unanswered = false;  // an earlier Probe of the run had no answer
    // One send on the device's output: false when nothing went out.
    auto send = [&]() {
        const unsigned k = r.sends++;
        if (s.vanishAfterSends && k >= *s.vanishAfterSends) outputGone = true;
        if (outputGone) return false;
        if (s.failSend == k && !failedOnce) {
            failedOnce = true;
            return false;
        }
        return true;
    };
    // The device's answer on its input: false when it never arrives.
    auto answer = [&]() {
        if (inputGone) return false;
        if (s.vanishAfterAnswers && r.carried >= *s.vanishAfterAnswers) {
            inputGone = true;
            return false;
        }
        ++r.carried;
        return true;
    };
    for (unsigned pass = 1; pass <= kPasses; ++pass) {
        if (s.deviceOutput > 0) unanswered = true;
        if (!outputGone && send()) {
            if (!answer()) {
                unanswered = true;
            } else if (!unanswered || (!outputGone && send() && answer())) {
                r.find = {true, false, pass};
                return r;
            } else {
                unanswered = true;  // a refuted answer is none
            }
        }
        if (s.outputs > s.deviceOutput + 1) unanswered = true;
    }
    return r;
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
// after `f.sends` sends and `f.carried` messages of discovery, sends on its
// output are StartWrite and the packets, and messages on its input are the
// nexts. The first fault to happen decides: the next asking for packet p
// comes after packet p - 1 was sent.
inline Expected writeEndingWithPortFaults(const Scenario& s, const PortFind& f) {
    const std::uint32_t total = s.packets();
    Expected e;
    // In half-steps of the conversation: StartWrite at 0, packet p at
    // 2(p + 1), the next for packet p (p = 0 answers StartWrite) at 2p + 1.
    std::optional<std::uint32_t> first;
    auto fault = [&](std::uint32_t when, Ending ending, std::uint32_t packet) {
        if (first && *first <= when) return;
        first = when;
        e.ending = ending;
        e.packet = packet;
    };
    // Send j of the write phase: 0 is StartWrite, then packet j - 1.
    auto writeSend = [&](std::optional<unsigned> k) -> std::optional<std::uint32_t> {
        if (!k || *k < f.sends) return std::nullopt;
        const std::uint32_t j = *k - f.sends;
        if (j >= 1 + total) return std::nullopt;
        return j;
    };
    // A packet whose send failed counts as sent; the device never asks again.
    // A failed StartWrite goes unnoticed: the device never asks at all.
    if (const auto j = writeSend(s.failSend)) fault(2 * *j, Ending::Stalled, *j);
    // An output that goes is noticed at once.
    if (const auto j = writeSend(s.vanishAfterSends)) fault(2 * *j, Ending::Lost, *j);
    // An input that has carried v messages goes with the next one: the next
    // for packet v - carried - 1.
    if (s.vanishAfterAnswers && *s.vanishAfterAnswers >= f.carried) {
        const std::uint32_t p = *s.vanishAfterAnswers - f.carried;
        if (p <= total) fault(2 * p + 1, Ending::Lost, p);
    }
    return e;
}

inline Expected expectedEnding(const Scenario& s) {
    Find find;
    PortFind portFind;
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
            portFind = findWithPortFaults(s);
            find = portFind.find;
            break;
    }
    Expected e;
    if (!find.found) {
        e.ending = Ending::NoDevice;
        return e;
    }
    e = s.kind == Kind::Ports ? writeEndingWithPortFaults(s, portFind)
                              : writeEnding(find.twin ? s.twin : s.device, s.packets(), s.settings);
    e.twinWins = find.twin;
    e.passes = find.passes;
    return e;
}

}  // namespace vantrel::fault
