#pragma once

#include <string>

namespace vantrel {

// The JACK server that libjack connects this process's clients to, named so
// that every program reaching that server names it alike, and no program
// names another server so: the server's name (JACK_DEFAULT_SERVER, or
// "default") and, unless the server is shared by every user
// (JACK_PROMISCUOUS_SERVER), whose it is, since each user has servers of
// their own under the same names. "demo/uid1000", "default/shared".
std::string jackServerIdentity();

}  // namespace vantrel
