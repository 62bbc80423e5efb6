#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "midi/jack/wake_counter.h"

namespace vantrel {

// One JACK client of ours and every port it registers, from open to close.
//
// The client never starts a server, and libjack's own printing is silenced
// (a refusal is reported once, through the exception). It counts the
// server's cycles in its process callback, so callers can wait for the
// server to have run a few of them.
//
// Teardown lives here alone, so no path can skip it or take it in another
// order. In libjack 1.9.21, after any change to the graph, the server has
// every client recompute its latencies on the client's notification thread,
// walking the client's list of ports; unregistering a port edits that list
// with no lock, and the two together crashed. So the destructor deactivates
// the client first (the process callback has stopped when that returns),
// then opens and closes a client with no ports as a barrier: the server
// waits for every client to take that news, so each notification thread
// has finished all that came before. Only then are the ports unregistered
// and the client closed. Registering a port while active is safe (it only
// appends), and ports are never unregistered anywhere else.
class JackClient {
public:
    using Clock = WakeCounter::Clock;
    // Runs on JACK's process thread once per cycle: must not lock, allocate
    // or block.
    using CycleHook = void (*)(void* context, jack_nframes_t frames) noexcept;

    // A busy server may turn a client away for a moment.
    static constexpr int kOpenAttempts = 3;
    static constexpr std::chrono::milliseconds kOpenRetryPause{100};
    // A JACK connection is in the graph as soon as jack_connect returns, but
    // for a cycle or two the server may still run the two clients side by
    // side rather than one after the other, and a message passed then can
    // be lost. Waiting for this many of our cycles lets a connection settle;
    // the cap bounds the wait when the server runs no cycles for us at all.
    static constexpr unsigned kLinkCycles = 4;
    static constexpr std::chrono::milliseconds kLinkWait{500};

    // Throws std::runtime_error, saying why in plain words, when the server
    // cannot be reached or refuses the client.
    explicit JackClient(const std::string& name);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // The name the server gave: "<name>-NN" when the name was taken.
    const std::string& name() const { return name_; }
    jack_client_t* handle() const { return client_; }

    // A MIDI port of ours, `flags` JackPortIsInput or JackPortIsOutput; null,
    // with the reason in `why`, when the server refuses it. Callable before
    // and after activate(); the port stays until the client goes.
    jack_port_t* registerMidiPort(const std::string& shortName, unsigned long flags,
                                  std::string& why);

    // Starts the process callback, which calls `hook` every cycle. Throws
    // std::runtime_error when the server will not run the client.
    void activate(CycleHook hook, void* context);

    // The MIDI ports of every other client with these flags (JackPortIsOutput:
    // where one listens; JackPortIsInput: where one sends), full names
    // "client:port", in the server's order.
    std::vector<std::string> otherMidiPorts(unsigned long flags) const;
    // Another client's MIDI port with these flags by full name; null when
    // there is none (any more).
    jack_port_t* findOtherMidiPort(const std::string& name, unsigned long flags) const;
    // False, with the reason in `why`, when the server will not connect them.
    bool connect(const std::string& source, const std::string& destination, std::string& why);

    // Cycles the process callback has completed.
    std::uint32_t cycles() const { return cycles_.value(); }
    // Waits until a cycle has completed since cycles() was `seen`; false at
    // the deadline or when the server has gone.
    bool awaitCycleAfter(std::uint32_t seen, Clock::time_point deadline) const;
    // Waits until `count` cycles have completed from now; false after `cap`
    // or when the server has gone.
    bool awaitCycles(unsigned count, std::chrono::milliseconds cap) const;
    // Lets a connection just made carry messages (see kLinkCycles).
    bool awaitLink() const { return awaitCycles(kLinkCycles, kLinkWait); }

    // The server's period, kept current through its callbacks.
    jack_nframes_t bufferFrames() const { return bufferFrames_.load(std::memory_order_relaxed); }
    jack_nframes_t sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    // True once the server has shut down or dropped the client.
    bool serverGone() const { return serverGone_.load(std::memory_order_acquire); }

private:
    static int onProcess(jack_nframes_t frames, void* self);
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onSampleRate(jack_nframes_t rate, void* self);
    static void onShutdown(jack_status_t, const char*, void* self);
    void tearDown() noexcept;

    jack_client_t* client_ = nullptr;
    std::string name_;
    bool active_ = false;
    std::mutex portsMutex_;
    std::vector<jack_port_t*> ports_;

    std::atomic<CycleHook> hook_{nullptr};
    std::atomic<void*> context_{nullptr};
    WakeCounter cycles_;
    std::atomic<jack_nframes_t> bufferFrames_{0};
    std::atomic<jack_nframes_t> sampleRate_{0};
    std::atomic<bool> serverGone_{false};
};

}  // namespace vantrel
