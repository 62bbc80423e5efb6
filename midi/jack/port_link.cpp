/*
 * Follows one connection on the notification thread. expect() records the peer and the session the
 * connection will serve. follow() binds that session when the matching connection appears, and
 * marks the bound session lost, once only, when the connection breaks or the peer goes.
 */
#include "midi/jack/port_link.h"

namespace vantrel {

void PortLink::expect(jack_port_t* peer, std::uint32_t session) {
    peer_.store(peer, std::memory_order_release);
    pending_.store(session, std::memory_order_release);
}

bool PortLink::follow(jack_port_t* ours, const JackClient::GraphEvent& event) noexcept {
    using Kind = JackClient::GraphEvent::Kind;
    jack_port_t* const theirs = peer_.load(std::memory_order_acquire);
    if (!theirs) return false;
    const bool ourConnection = (event.port == ours && event.other == theirs) ||
                               (event.port == theirs && event.other == ours);
    if (event.kind == Kind::Connected) {
        // Binds whatever session expect() last named; a connection between any other ports changes
        // nothing.
        if (ourConnection)
            bound_.store(pending_.load(std::memory_order_acquire), std::memory_order_release);
        return false;
    }
    // A disconnect counts only for our pair of ports; any other kind of event counts when it
    // concerns the peer port.
    const bool gone = event.kind == Kind::Disconnected ? ourConnection : event.port == theirs;
    if (!gone) return false;
    const std::uint32_t session = bound_.load(std::memory_order_acquire);
    // When nothing is bound yet, or this session is already marked, false is returned, so each
    // loss is reported once.
    if (session == 0 || lost_.load(std::memory_order_acquire) == session) return false;
    lost_.store(session, std::memory_order_release);
    return true;
}

}  // namespace vantrel
