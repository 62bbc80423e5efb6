#pragma once

#include <jack/jack.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/jack/server_requests.h"
#include "midi/jack/wake_counter.h"

namespace vantrel {

// One JACK client of ours and every port it registers, from open to close.
//
// The client never starts a server, and libjack's own printing is silenced
// (a refusal is reported once, through the exception). It counts the
// server's cycles in its process callback, so callers can wait for the
// server to have run a few of them.
//
// Every call that waits for the server's answer goes through a request
// thread of the client's own (see ServerRequests), in order, and the caller
// waits for it with a bound: kCloseWait for the steps that take ports and
// the client down, kAnswerWait for the others. A request not waited for any
// more still runs in its turn, so the server ends up as asked, whenever it
// answers. While one has gone unanswered for kAnswerWait, stoppedReason()
// says the server stopped answering; that ends once it answers again.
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
//
// When the server has shut down, or a client of this process has lost its
// server, the teardown only closes the client: jack_client_close stops the
// notification thread before the ports go, and takes them with the client.
// No barrier is opened then: libjack's jack_client_open, once any client of
// the process has lost its server, closes and deletes every client the
// process still has ("Jack server was closed but clients are still
// allocated"), whose owners would then use freed memory. For the same
// reason no new client is made while such a client is open.
//
// When the server does not answer the deactivation within kCloseWait, the
// teardown waits no longer: the close is queued behind it and the request
// thread is left to run both when the server answers, or never. What
// libjack's threads may still call into lives on with that thread, and the
// owner's hooks are shut out first, so the owner may go at once.
class JackClient {
public:
    using Clock = WakeCounter::Clock;
    // Runs on JACK's process thread once per cycle: must not lock, allocate
    // or block.
    using CycleHook = void (*)(void* context, jack_nframes_t frames) noexcept;
    // A change to the server's graph, as libjack tells it: ports by handle.
    struct GraphEvent {
        enum class Kind { PortGone, Connected, Disconnected };
        Kind kind;
        jack_port_t* port;   // the port that went; one end of the connection
        jack_port_t* other;  // the connection's other end; null for PortGone
    };
    // Runs on libjack's notification thread for each port that goes and each
    // connection made or broken, in the order the server made the changes;
    // returns true when that changed what the owner reports, which then
    // calls the notifier. Must not block, and makes no request.
    using GraphHook = bool (*)(void* context, const GraphEvent& event) noexcept;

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
    // How long a step that takes a port or the client down waits for the
    // server: this bounds how long a stopped server (SIGSTOP, a debugger)
    // holds up the end of a run and of the program. Once one request has
    // waited this long, such steps are queued without waiting.
    static constexpr std::chrono::milliseconds kCloseWait{1000};
    // How long the other requests (opening the client, making ports and
    // connections) wait, and how long one may go unanswered before the
    // server is said to have stopped answering. A live server answers in
    // milliseconds, but one whose client died stops for ten of its client
    // time-outs (5 s by default) before it goes on.
    static constexpr std::chrono::milliseconds kAnswerWait{10000};
    // How much of libjack's words on a shutdown stoppedReason() repeats.
    static constexpr std::size_t kReasonChars = 160;
    // A server shutting down tells its clients first, then takes its own
    // ports down and tells the clients that asked for news of ports; jackd
    // 1.9.21 dies of SIGPIPE (leaving its entry in JACK's registry) when
    // one of those has closed in between. So a client closes no sooner than
    // this after the news of the shutdown.
    static constexpr std::chrono::milliseconds kShutdownLinger{250};

    // Throws std::runtime_error, saying why in plain words, when the server
    // cannot be reached or refuses the client.
    explicit JackClient(const std::string& name);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // The name the server gave: "<name>-NN" when the name was taken.
    const std::string& name() const { return name_; }

    // A MIDI port of ours, `flags` JackPortIsInput or JackPortIsOutput; null,
    // with the reason in `why`, when the server refuses it. Callable before
    // and after activate(); the port stays until the client goes.
    jack_port_t* registerMidiPort(const std::string& shortName, unsigned long flags,
                                  std::string& why);

    // Starts the process callback, which calls `cycle` every cycle, and the
    // calls of `graph` on changes to the server's ports. Without `graph`
    // (null) the client asks the server for no news of ports at all.
    // Throws std::runtime_error when the server will not run the client.
    void activate(CycleHook cycle, GraphHook graph, void* context);

    // The MIDI ports of every other client with these flags (JackPortIsOutput:
    // where one listens; JackPortIsInput: where one sends), full names
    // "client:port", in the server's order.
    std::vector<std::string> otherMidiPorts(unsigned long flags) const;
    // Another client's MIDI port with these flags by full name; null when
    // there is none (any more).
    jack_port_t* findOtherMidiPort(const std::string& name, unsigned long flags) const;
    // False, with the reason in `why`, when the server will not connect them.
    bool connect(const std::string& source, const std::string& destination, std::string& why);
    // Breaks every connection of our `port`; false when the server did not
    // take the request.
    bool disconnect(jack_port_t* port);

    // Cycles the process callback has completed.
    std::uint32_t cycles() const;
    // Waits until a cycle has completed since cycles() was `seen`; false at
    // the deadline or when the server has stopped or stopped answering.
    bool awaitCycleAfter(std::uint32_t seen, Clock::time_point deadline) const;
    // Waits until `count` cycles have completed from now; false after `cap`
    // or when the server has stopped or stopped answering.
    bool awaitCycles(unsigned count, std::chrono::milliseconds cap) const;
    // Lets a connection just made carry messages (see kLinkCycles).
    bool awaitLink() const { return awaitCycles(kLinkCycles, kLinkWait); }

    // The server's period, kept current through its callbacks.
    jack_nframes_t bufferFrames() const;
    jack_nframes_t sampleRate() const;
    // True once the server has shut down or dropped the client.
    bool serverGone() const;
    // True while a request has waited longer than kCloseWait.
    bool serverBehind() const;
    // True once the server has shut down, and while it is not answering.
    bool serverLost() const;
    // Empty while the server works; then why it does not, in plain words,
    // starting with "the JACK server stopped". Any thread.
    std::string stoppedReason() const;
    // `notify` is called, on a libjack thread or on one that gave up waiting
    // for an answer, when the owner's graph hook saw a change or the server
    // was lost. It must not block. Calls of the one replaced have ended
    // when this returns.
    void setNotifier(std::function<void()> notify);

    // Clients of this process whose close is still to run: left queued
    // behind a request their server has not answered.
    static unsigned pendingCloses();
    // Waits until pendingCloses() is 0; false at the deadline.
    static bool awaitPendingCloses(Clock::time_point deadline);

private:
    struct Shared;
    // How long a request waits: see kCloseWait and kAnswerWait.
    enum class Step { Opening, Closing };

    static int onProcess(jack_nframes_t frames, void* shared);
    static int onBufferSize(jack_nframes_t frames, void* shared);
    static int onSampleRate(jack_nframes_t rate, void* shared);
    static void onPortRegistration(jack_port_id_t, int, void* shared);
    static void onPortConnect(jack_port_id_t, jack_port_id_t, int, void* shared);
    static void onShutdown(jack_status_t, const char* reason, void* shared);
    static void graphChanged(Shared& shared, const GraphEvent& event) noexcept;

    // Runs `call` on the request thread and waits for it as `step` says;
    // false when the wait was given up, and `call` may still run later, or
    // when the server has shut down and `call` was never made.
    bool request(std::function<void()> call, Step step);
    std::string silentReason() const;
    jack_client_t* open(const std::string& name);
    void tearDown() noexcept;

    // What libjack's threads use; may outlive this object (see tearDown).
    std::shared_ptr<Shared> shared_;
    ServerRequests requests_;
    jack_client_t* client_ = nullptr;
    std::string name_;
    bool active_ = false;
    std::mutex portsMutex_;
    std::vector<jack_port_t*> ports_;
};

}  // namespace vantrel
