#pragma once

#include <atomic>

#include "midi/jack/call_gate.h"
#include "midi/jack/jack_client.h"
#include "midi/jack/wake_counter.h"

// What a JackClient shares with libjack's threads; for the client's own
// files only.

namespace vantrel {

// Our clients that lost their server and are not closed yet (see JackClient:
// no client may be opened while there is one).
inline std::atomic<int> lostJackClients{0};

struct JackClient::Shared {
    // The owner's hooks and notifier are called only through this gate,
    // which the teardown closes first.
    CallGate owner;
    std::atomic<CycleHook> cycleHook{nullptr};
    std::atomic<GraphHook> graphHook{nullptr};
    std::atomic<void*> context{nullptr};
    NotifierSlot notifier;
    // For libjack's calls that name the client.
    std::atomic<jack_client_t*> client{nullptr};

    WakeCounter cycles;
    std::atomic<jack_nframes_t> bufferFrames{0};
    std::atomic<jack_nframes_t> sampleRate{0};

    // The first shutdown callback claims `reason`, writes it, counts the
    // client as lost, then publishes `gone`.
    std::atomic<bool> goneClaimed{false};
    std::atomic<bool> countedLost{false};
    std::atomic<bool> gone{false};
    char reason[kReasonChars + 1] = {};
    // When the news came, in ticks of Clock.
    std::atomic<Clock::rep> goneAt{0};
};

}  // namespace vantrel
