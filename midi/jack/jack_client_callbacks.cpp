// What libjack's threads run: the process callback, the server's news of
// its graph, its period and its shutdown. All of it reaches the owner only
// through the gate in JackClient::Shared.
#include <cstddef>

#include "midi/jack/client_shared.h"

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

}  // namespace

int JackClient::onProcess(jack_nframes_t frames, void* shared) {
    auto& s = *static_cast<Shared*>(shared);
    cycleBegins();
    s.owner.pass([&s, frames] {
        if (CycleHook hook = s.cycleHook.load(std::memory_order_acquire))
            hook(s.context.load(std::memory_order_acquire), frames);
    });
    cycleEnds();
    s.cycles.bump();
    return 0;
}

int JackClient::onBufferSize(jack_nframes_t frames, void* shared) {
    static_cast<Shared*>(shared)->bufferFrames.store(frames, std::memory_order_relaxed);
    return 0;
}

int JackClient::onSampleRate(jack_nframes_t rate, void* shared) {
    static_cast<Shared*>(shared)->sampleRate.store(rate, std::memory_order_relaxed);
    return 0;
}

// The server tells these in the order it changed the graph, before its
// graph in shared memory shows the change (that waits for the next cycle,
// and for a client that died, for the server to give up on it): so it is the
// events, not that graph, that say what went.
void JackClient::onPortRegistration(jack_port_id_t id, int registered, void* shared) {
    auto& s = *static_cast<Shared*>(shared);
    if (registered) return;
    graphChanged(s, {GraphEvent::Kind::PortGone,
                     jack_port_by_id(s.client.load(std::memory_order_acquire), id), nullptr});
}

void JackClient::onPortConnect(jack_port_id_t a, jack_port_id_t b, int connected, void* shared) {
    auto& s = *static_cast<Shared*>(shared);
    jack_client_t* const client = s.client.load(std::memory_order_acquire);
    graphChanged(s, {connected ? GraphEvent::Kind::Connected : GraphEvent::Kind::Disconnected,
                     jack_port_by_id(client, a), jack_port_by_id(client, b)});
}

void JackClient::graphChanged(Shared& s, const GraphEvent& event) noexcept {
    if (!event.port) return;
    s.owner.pass([&s, &event] {
        const GraphHook hook = s.graphHook.load(std::memory_order_acquire);
        if (hook && hook(s.context.load(std::memory_order_acquire), event)) s.notifier.call();
    });
}

// libjack may call this on its process thread as well as on its
// notification thread, and asks that it be written like a signal handler:
// it only stores, counts and wakes.
void JackClient::onShutdown(jack_status_t, const char* reason, void* shared) {
    auto& s = *static_cast<Shared*>(shared);
    if (!s.goneClaimed.exchange(true)) {
        s.goneAt.store(Clock::now().time_since_epoch().count());
        lostJackClients.fetch_add(1);
        s.countedLost.store(true);
        for (std::size_t k = 0; reason && k < kReasonChars && reason[k] != '\0'; ++k)
            s.reason[k] = reason[k];
        s.gone.store(true, std::memory_order_release);
    }
    // Wakes whoever waits for a cycle that will not come.
    s.cycles.bump();
    s.owner.pass([&s] { s.notifier.call(); });
}

}  // namespace vantrel
