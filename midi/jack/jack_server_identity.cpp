#include "midi/jack/jack_server_identity.h"

#include <unistd.h>

#include <cstdlib>

namespace vantrel {

namespace {
// libjack's own fallback when JACK_DEFAULT_SERVER is not set.
constexpr const char* kDefaultServer = "default";
}  // namespace

// libjack reaches a server through a socket named after the server and,
// unless JACK_PROMISCUOUS_SERVER is set, the effective user: these are what
// tell one server from another.
std::string jackServerIdentity() {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    std::string identity = server != nullptr ? server : kDefaultServer;
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr) return identity + "/shared";
    return identity + "/uid" + std::to_string(geteuid());
}

}  // namespace vantrel
