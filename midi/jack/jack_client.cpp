/*
 * Wraps one JACK client so that every libjack call that can block (open, activate, port
 * registration, connect, disconnect, deactivate, close) runs on a request thread and is waited on
 * with a deadline; a server that stops answering becomes a failure with a reason instead of a
 * hang. A Shared block, passed as the argument to each libjack callback, carries the buffer size,
 * sample rate, cycle count, gone flag and loss notifier, and it outlives the object. The expected
 * order is: construct, register ports, activate with the hooks, then connect. Teardown
 * deactivates, unregisters the ports behind a barrier client, and then closes. Process-wide
 * counters track closes still queued and clients that lost their server; while any lost client is
 * still open, new opens are refused.
 */
#include "midi/jack/jack_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "midi/jack/client_shared.h"

namespace vantrel {

namespace {

// The throwaway client of the teardown barrier; the server renames it when
// several barriers overlap.
constexpr const char* kBarrierClient = "vantrel-barrier";

// Closes left to a request thread; the counter wakes whoever waits for them.
std::atomic<unsigned> pendingCloseCount{0};
WakeCounter closesDone;

void quiet(const char*) {}

// Installs no-op error and info handlers once per process, so libjack prints nothing; its failures
// reach callers only as exceptions or reason strings.
void silenceLibjack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
    });
}

// The first matching flag wins, in the order shown: a status carrying both JackServerFailed and
// JackShmFailure reads "no JACK server running". Any other status is shown in hex.
std::string refusal(jack_status_t status) {
    if (status & JackServerFailed) return "no JACK server running";
    if (status & JackVersionError) return "the JACK server speaks another protocol version";
    if (status & JackShmFailure) return "JACK's shared memory cannot be reached";
    char text[80];
    std::snprintf(text, sizeof text, "the JACK server refused a client (status 0x%x)",
                  static_cast<unsigned>(status));
    return text;
}

// A port whose type is null counts as not MIDI.
bool isMidi(jack_port_t* port) {
    const char* type = jack_port_type(port);
    return type && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
}

// For example, 5000 ms gives "5 s" and 2500 ms gives "2.5 s".
std::string seconds(std::chrono::milliseconds wait) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

}  // namespace

// The buffer size, sample rate and client pointer are stored before any callback is installed, so
// the callback threads find them set. A throwing constructor runs no destructor, so a failed
// callback install calls tearDown itself before it throws.
JackClient::JackClient(const std::string& name) : shared_(std::make_shared<Shared>()) {
    silenceLibjack();
    client_ = open(name);
    name_ = jack_get_client_name(client_);
    shared_->bufferFrames = jack_get_buffer_size(client_);
    shared_->sampleRate = jack_get_sample_rate(client_);
    shared_->client.store(client_, std::memory_order_release);
    void* const arg = shared_.get();
    if (jack_set_process_callback(client_, &JackClient::onProcess, arg) != 0 ||
        jack_set_buffer_size_callback(client_, &JackClient::onBufferSize, arg) != 0 ||
        jack_set_sample_rate_callback(client_, &JackClient::onSampleRate, arg) != 0) {
        tearDown();
        throw std::runtime_error("the JACK server would not take our callbacks");
    }
    jack_on_info_shutdown(client_, &JackClient::onShutdown, arg);
}

// jack_client_name_size() counts the terminator, hence at most limit - 1 characters. A server that
// answers with a refusal is retried up to kOpenAttempts times, kOpenRetryPause apart. A server
// that does not answer fails at once.
jack_client_t* JackClient::open(const std::string& name) {
    const auto limit = static_cast<std::size_t>(jack_client_name_size());
    if (name.empty() || name.size() >= limit)
        throw std::runtime_error("the JACK client name \"" + name + "\" is empty or longer than " +
                                 std::to_string(limit - 1) + " characters");
    struct Opened {
        jack_client_t* client = nullptr;
        jack_status_t status{};
    };
    for (int attempt = 1;; ++attempt) {
        if (lostJackClients.load() > 0)
            throw std::runtime_error(
                "a JACK client of this program lost its server and is still open; "
                "it must be closed before another is made");
        // The result lives in a shared_ptr because the request can still run after this call has
        // given up and returned.
        auto opened = std::make_shared<Opened>();
        if (!request(
                [opened, name] {
                    opened->client =
                        jack_client_open(name.c_str(), JackNoStartServer, &opened->status);
                },
                Step::Opening)) {
            // Should the server answer after all, the client it makes goes.
            requests_.post([opened] {
                if (opened->client) jack_client_close(opened->client);
            });
            requests_.abandon();
            throw std::runtime_error(silentReason());
        }
        // A null client with attempts left means a refusal: sleep and try again. The last attempt
        // throws with the refusal text.
        if (opened->client) return opened->client;
        if (attempt == kOpenAttempts) throw std::runtime_error(refusal(opened->status));
        std::this_thread::sleep_for(kOpenRetryPause);
    }
}

JackClient::~JackClient() {
    tearDown();
}

// Returns true only if the call ran before its deadline: kCloseWait for Closing, kAnswerWait
// otherwise. A gone server gets nothing posted. A Closing call on a server already behind is
// queued but not waited for.
bool JackClient::request(std::function<void()> call, Step step) {
    if (serverGone()) return false;
    if (step == Step::Closing && serverBehind()) {
        requests_.post(std::move(call));
        return false;
    }
    const auto pending = requests_.post(std::move(call));
    if (pending->waitUntil(Clock::now() + (step == Step::Closing ? kCloseWait : kAnswerWait)))
        return true;
    if (step == Step::Opening) {
        // stoppedReason() now says the server stopped answering.
        Shared& s = *shared_;
        s.owner.pass([&s] { s.notifier.call(); });
    }
    return false;
}

// Clearing client_ makes a second call stop after clearing the notifier. Each teardown step runs
// only if the previous one was answered. Deactivate comes first, then the barrier with the port
// unregistrations, then the close.
void JackClient::tearDown() noexcept {
    shared_->owner.close();
    shared_->notifier.set({});
    if (!client_) return;
    jack_client_t* const client = client_;
    client_ = nullptr;
    // Whether the server still answers the steps of an orderly teardown.
    bool answering = !serverGone() && !serverBehind();
    if (answering && active_) {
        // active_ stays true when the deactivate goes unanswered.
        answering = request([client] { jack_deactivate(client); }, Step::Closing);
        active_ = !answering;
    }
    if (answering) {
        // The ports are taken under portsMutex_ and ports_ is left empty, so a registration in
        // flight cannot slip a port past this list.
        std::vector<jack_port_t*> ports;
        {
            std::lock_guard lock(portsMutex_);
            ports.swap(ports_);
        }
        // Step::Opening gives this request kAnswerWait rather than kCloseWait as its deadline.
        answering = request(
            [client, ports] {
                // Checked here, just before the open: a client that lost its
                // server since would be deleted by it.
                if (lostJackClients.load() > 0) return;
                jack_status_t status{};
                if (jack_client_t* barrier =
                        jack_client_open(kBarrierClient, JackNoStartServer, &status))
                    jack_client_close(barrier);
                for (jack_port_t* port : ports) jack_port_unregister(client, port);
            },
            Step::Opening);
    }
    // The count is raised before the close is posted, so awaitPendingCloses sees it even before
    // the request thread runs it. The lambda holds shared_ by value, keeping Shared alive after
    // this object is gone.
    pendingCloseCount.fetch_add(1);
    auto close = [client, shared = shared_] {
        jack_client_close(client);
        if (shared->countedLost.load()) lostJackClients.fetch_sub(1);
        pendingCloseCount.fetch_sub(1);
        closesDone.bump();
    };
    // goneAt holds a Clock duration count; the close waits until kShutdownLinger past that moment.
    if (serverGone()) {
        const Clock::time_point goneAt{Clock::duration(shared_->goneAt.load())};
        std::this_thread::sleep_until(goneAt + kShutdownLinger);
    }
    // A server that has shut down answers at once, with a refusal; one that
    // does not answer gets the close queued behind what it left unanswered.
    const bool wait = answering || serverGone();
    const auto pending = requests_.post(std::move(close));
    // Without an answer in time, the request thread is abandoned with the close still queued, and
    // pendingCloses() stays raised until that close runs.
    if (wait && pending->waitUntil(Clock::now() + kAnswerWait)) return;
    requests_.abandon();
}

// portsMutex_ is held across the whole request, so tearDown cannot swap ports_ out between the
// registration and the push_back. Registered ports are kept for teardown to unregister. On
// failure, why says whether the server refused or did not answer.
jack_port_t* JackClient::registerMidiPort(const std::string& shortName, unsigned long flags,
                                          std::string& why) {
    std::lock_guard lock(portsMutex_);
    auto port = std::make_shared<jack_port_t*>(nullptr);
    const bool answered = request(
        [client = client_, shortName, flags, port] {
            *port = jack_port_register(client, shortName.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        },
        Step::Opening);
    if (!answered || !*port) {
        why = answered ? "the JACK server would not make the port '" + name_ + ":" + shortName + "'"
                       : silentReason();
        return nullptr;
    }
    ports_.push_back(*port);
    return *port;
}

// Graph callbacks are installed only when a graph hook is given. active_ becomes true only after
// jack_activate returns 0, so a failed activation leaves teardown without a deactivate.
void JackClient::activate(CycleHook cycle, GraphHook graph, void* context) {
    // Published before the threads that call them can run them.
    shared_->context.store(context, std::memory_order_release);
    shared_->graphHook.store(graph, std::memory_order_release);
    shared_->cycleHook.store(cycle, std::memory_order_release);
    void* const arg = shared_.get();
    if (graph &&
        (jack_set_port_registration_callback(client_, &JackClient::onPortRegistration, arg) != 0 ||
         jack_set_port_connect_callback(client_, &JackClient::onPortConnect, arg) != 0))
        throw std::runtime_error("the JACK server would not take our callbacks");
    auto result = std::make_shared<int>(-1);
    if (!request([client = client_, result] { *result = jack_activate(client); }, Step::Opening))
        throw std::runtime_error(silentReason());
    if (*result != 0)
        throw std::runtime_error("the JACK server would not run the client '" + name_ + "'");
    active_ = true;
}

// Ports whose names begin with our own "client:" prefix are skipped. A null list from the server
// yields an empty vector.
std::vector<std::string> JackClient::otherMidiPorts(unsigned long flags) const {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!ports) return names;
    const std::string own = name_ + ":";
    for (const char** p = ports; *p; ++p) {
        const std::string port = *p;
        if (port.compare(0, own.size(), own) != 0) names.push_back(port);
    }
    jack_free(ports);
    return names;
}

// Every requested flag must be set on the port: asking for JackPortIsOutput accepts a port flagged
// IsOutput|IsPhysical. Ports that are not MIDI, or belong to our client, give null.
jack_port_t* JackClient::findOtherMidiPort(const std::string& name, unsigned long flags) const {
    jack_port_t* port = jack_port_by_name(client_, name.c_str());
    if (!port || jack_port_is_mine(client_, port) || !isMidi(port) ||
        (static_cast<unsigned long>(jack_port_flags(port)) & flags) != flags)
        return nullptr;
    return port;
}

bool JackClient::connect(const std::string& source, const std::string& destination,
                         std::string& why) {
    auto result = std::make_shared<int>(-1);
    if (!request([client = client_, source, destination,
                  result] { *result = jack_connect(client, source.c_str(), destination.c_str()); },
                 Step::Opening)) {
        why = silentReason();
        return false;
    }
    // EEXIST means the connection already exists, which counts as success.
    if (*result == 0 || *result == EEXIST) return true;
    why = "the JACK server would not connect '" + source + "' to '" + destination + "'";
    return false;
}

// Returns false when the server is gone, behind (the call is still queued), silent past
// kCloseWait, or returns non-zero.
bool JackClient::disconnect(jack_port_t* port) {
    auto result = std::make_shared<int>(-1);
    return request(
               [client = client_, port, result] { *result = jack_port_disconnect(client, port); },
               Step::Closing) &&
           *result == 0;
}

std::uint32_t JackClient::cycles() const {
    return shared_->cycles.value();
}

// Returns true once the count differs from seen while the server is not gone. It returns false at
// the deadline, on shutdown, or when requests lag.
bool JackClient::awaitCycleAfter(std::uint32_t seen, Clock::time_point deadline) const {
    // A server that leaves a request unanswered runs no cycles either.
    while (cycles() == seen) {
        if (serverGone() || serverBehind()) return false;
        if (!shared_->cycles.waitChange(seen, deadline)) return false;
    }
    return !serverGone();
}

// One deadline covers every wait, so the whole call takes at most cap. The unsigned subtraction
// survives wraparound: start 0xFFFFFFFF and now 1 give 2 cycles.
bool JackClient::awaitCycles(unsigned count, std::chrono::milliseconds cap) const {
    const auto deadline = Clock::now() + cap;
    const std::uint32_t start = cycles();
    for (std::uint32_t now = start; now - start < count; now = cycles()) {
        if (!awaitCycleAfter(now, deadline)) return false;
    }
    return true;
}

jack_nframes_t JackClient::bufferFrames() const {
    return shared_->bufferFrames.load(std::memory_order_relaxed);
}

jack_nframes_t JackClient::sampleRate() const {
    return shared_->sampleRate.load(std::memory_order_relaxed);
}

bool JackClient::serverGone() const {
    return shared_->gone.load(std::memory_order_acquire);
}

// Behind means the request thread has been busy on one call for more than kCloseWait. Lost means
// gone, or busy for at least kAnswerWait.
bool JackClient::serverBehind() const {
    return requests_.busyFor() > kCloseWait;
}

bool JackClient::serverLost() const {
    return serverGone() || requests_.busyFor() >= kAnswerWait;
}

// Empty while the server is fine. libjack's shutdown text is appended only when it is non-empty.
std::string JackClient::stoppedReason() const {
    if (serverGone()) {
        std::string why = "the JACK server stopped";
        if (shared_->reason[0] != '\0') why += std::string(" (libjack: ") + shared_->reason + ")";
        return why;
    }
    if (serverLost()) return silentReason();
    return {};
}

std::string JackClient::silentReason() const {
    return "the JACK server stopped answering (no answer for " + seconds(kAnswerWait) + ")";
}

void JackClient::setNotifier(std::function<void()> notify) {
    shared_->notifier.set(std::move(notify));
}

unsigned JackClient::pendingCloses() {
    return pendingCloseCount.load();
}

// The counter value is read before the count is checked, so a close that finishes in between
// changes the value and waitChange returns at once rather than sleeping. At the deadline the count
// decides the result.
bool JackClient::awaitPendingCloses(Clock::time_point deadline) {
    for (;;) {
        const std::uint32_t seen = closesDone.value();
        if (pendingCloseCount.load() == 0) return true;
        if (!closesDone.waitChange(seen, deadline)) return pendingCloseCount.load() == 0;
    }
}

}  // namespace vantrel
