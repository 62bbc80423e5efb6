#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>

#include "midi/jack/jack_client.h"

namespace vantrel {

// The connection of one of our ports to its peer, another client's port, as
// libjack's notification thread follows it, and which session of ours it
// serves (sessions are never 0).
//
// Before asking for a connection, the worker names the peer and the session
// the connection will serve (expect()); the thread binds that session when
// it hears of the connection made, and marks it lost when it hears of the
// connection broken or the peer gone. The server tells these changes in the
// order it made them, so the news of an earlier connection between the same
// two ports (closed, then opened again) always comes before the new one is
// bound, and marks only the earlier session. Ports compare by handle:
// libjack gives one handle per port.
class PortLink {
public:
    // The worker's, before asking for the connection.
    void expect(jack_port_t* peer, std::uint32_t session);
    // On the notification thread, for each change to the server's graph;
    // `ours` is our port. True when it marked a session lost.
    bool follow(jack_port_t* ours, const JackClient::GraphEvent& event) noexcept;

    // True once the connection serving `session` has been heard of.
    bool bound(std::uint32_t session) const {
        return bound_.load(std::memory_order_acquire) == session;
    }
    // True once the connection serving `session` has gone.
    bool lost(std::uint32_t session) const {
        return lost_.load(std::memory_order_acquire) == session;
    }

private:
    std::atomic<jack_port_t*> peer_{nullptr};
    std::atomic<std::uint32_t> pending_{0};
    std::atomic<std::uint32_t> bound_{0};
    std::atomic<std::uint32_t> lost_{0};
};

}  // namespace vantrel
