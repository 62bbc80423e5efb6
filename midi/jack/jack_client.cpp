#include "midi/jack/jack_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VANTREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_THREAD_SANITIZER 1
#endif
#endif
#ifdef VANTREL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vantrel {

namespace {

// The server hands each cycle from client to client, and a client's output
// buffers to the clients it feeds, through futexes in shared memory, which
// ThreadSanitizer cannot see. Two of our clients in one process (a backend
// and a simulated device) would then seem to race on every message between
// them, so under ThreadSanitizer each process callback is said to take over
// from the ones before it. It touches nothing but the sanitizer's own
// bookkeeping: our own hand-offs (rings, counters) are not covered by it.
#ifdef VANTREL_THREAD_SANITIZER
char cycleHandOff;
void cycleBegins() {
    __tsan_acquire(&cycleHandOff);
}
void cycleEnds() {
    __tsan_release(&cycleHandOff);
}
#else
void cycleBegins() {}
void cycleEnds() {}
#endif

// The throwaway client of the teardown barrier; the server renames it when
// several barriers overlap.
constexpr const char* kBarrierClient = "vantrel-barrier";

void quiet(const char*) {}

void silenceLibjack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
    });
}

std::string refusal(jack_status_t status) {
    if (status & JackServerFailed) return "no JACK server running";
    if (status & JackVersionError) return "the JACK server speaks another protocol version";
    if (status & JackShmFailure) return "JACK's shared memory cannot be reached";
    char text[80];
    std::snprintf(text, sizeof text, "the JACK server refused a client (status 0x%x)",
                  static_cast<unsigned>(status));
    return text;
}

jack_client_t* openWithRetries(const std::string& name) {
    const auto limit = static_cast<std::size_t>(jack_client_name_size());
    if (name.empty() || name.size() >= limit)
        throw std::runtime_error("the JACK client name \"" + name + "\" is empty or longer than " +
                                 std::to_string(limit - 1) + " characters");
    jack_status_t status{};
    for (int attempt = 1;; ++attempt) {
        if (jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status))
            return client;
        if (attempt == JackClient::kOpenAttempts) throw std::runtime_error(refusal(status));
        std::this_thread::sleep_for(JackClient::kOpenRetryPause);
    }
}

bool isMidi(jack_port_t* port) {
    const char* type = jack_port_type(port);
    return type && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
}

}  // namespace

JackClient::JackClient(const std::string& name) {
    silenceLibjack();
    client_ = openWithRetries(name);
    name_ = jack_get_client_name(client_);
    bufferFrames_ = jack_get_buffer_size(client_);
    sampleRate_ = jack_get_sample_rate(client_);
    if (jack_set_process_callback(client_, &JackClient::onProcess, this) != 0 ||
        jack_set_buffer_size_callback(client_, &JackClient::onBufferSize, this) != 0 ||
        jack_set_sample_rate_callback(client_, &JackClient::onSampleRate, this) != 0) {
        tearDown();
        throw std::runtime_error("the JACK server would not take our callbacks");
    }
    jack_on_info_shutdown(client_, &JackClient::onShutdown, this);
}

JackClient::~JackClient() {
    tearDown();
}

void JackClient::tearDown() noexcept {
    if (active_) jack_deactivate(client_);
    active_ = false;
    jack_status_t status{};
    if (jack_client_t* barrier = jack_client_open(kBarrierClient, JackNoStartServer, &status))
        jack_client_close(barrier);
    {
        std::lock_guard lock(portsMutex_);
        for (jack_port_t* port : ports_) jack_port_unregister(client_, port);
        ports_.clear();
    }
    jack_client_close(client_);
    client_ = nullptr;
}

jack_port_t* JackClient::registerMidiPort(const std::string& shortName, unsigned long flags,
                                          std::string& why) {
    std::lock_guard lock(portsMutex_);
    jack_port_t* port =
        jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!port) {
        why = "the JACK server would not make the port '" + name_ + ":" + shortName + "'";
        return nullptr;
    }
    ports_.push_back(port);
    return port;
}

void JackClient::activate(CycleHook hook, void* context) {
    context_.store(context, std::memory_order_release);
    hook_.store(hook, std::memory_order_release);
    if (jack_activate(client_) != 0)
        throw std::runtime_error("the JACK server would not run the client '" + name_ + "'");
    active_ = true;
}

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

jack_port_t* JackClient::findOtherMidiPort(const std::string& name, unsigned long flags) const {
    jack_port_t* port = jack_port_by_name(client_, name.c_str());
    if (!port || jack_port_is_mine(client_, port) || !isMidi(port) ||
        (static_cast<unsigned long>(jack_port_flags(port)) & flags) != flags)
        return nullptr;
    return port;
}

bool JackClient::connect(const std::string& source, const std::string& destination,
                         std::string& why) {
    const int result = jack_connect(client_, source.c_str(), destination.c_str());
    if (result == 0 || result == EEXIST) return true;
    why = "the JACK server would not connect '" + source + "' to '" + destination + "'";
    return false;
}

bool JackClient::awaitCycleAfter(std::uint32_t seen, Clock::time_point deadline) const {
    while (cycles_.value() == seen) {
        if (serverGone()) return false;
        if (!cycles_.waitChange(seen, deadline)) return false;
    }
    return !serverGone();
}

bool JackClient::awaitCycles(unsigned count, std::chrono::milliseconds cap) const {
    const auto deadline = Clock::now() + cap;
    const std::uint32_t start = cycles_.value();
    for (std::uint32_t now = start; now - start < count; now = cycles_.value()) {
        if (!awaitCycleAfter(now, deadline)) return false;
    }
    return true;
}

int JackClient::onProcess(jack_nframes_t frames, void* self) {
    auto* client = static_cast<JackClient*>(self);
    cycleBegins();
    if (CycleHook hook = client->hook_.load(std::memory_order_acquire))
        hook(client->context_.load(std::memory_order_acquire), frames);
    cycleEnds();
    client->cycles_.bump();
    return 0;
}

int JackClient::onBufferSize(jack_nframes_t frames, void* self) {
    static_cast<JackClient*>(self)->bufferFrames_.store(frames, std::memory_order_relaxed);
    return 0;
}

int JackClient::onSampleRate(jack_nframes_t rate, void* self) {
    static_cast<JackClient*>(self)->sampleRate_.store(rate, std::memory_order_relaxed);
    return 0;
}

void JackClient::onShutdown(jack_status_t, const char*, void* self) {
    auto* client = static_cast<JackClient*>(self);
    client->serverGone_.store(true, std::memory_order_release);
    // Wakes whoever waits for a cycle that will not come.
    client->cycles_.bump();
}

}  // namespace vantrel
