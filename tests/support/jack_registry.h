#pragma once

#include <sys/ipc.h>
#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace vantrel::test::jack_registry {

// JACK (jackd2) keeps one registry of at most eight servers for the whole
// machine, in shared memory. A server that dies without shutting down (a
// SIGKILL, a test killed on its time-out) leaves its entry behind, and JACK
// reclaims it only when a server of the same name starts again. Entries of
// servers with names never used again fill the registry for good, and every
// further server is refused with "Too many servers already active".
//
// These functions read that registry under JACK's own lock and clear the
// entries of servers that are gone, and only those.

// Where the registry, its lock and the servers' sockets are; tests point
// this at a registry of their own.
struct Place {
    std::string registryPath;  // the registry's shared-memory file
    std::string socketDir;     // where each server listens: jack_NAME_UID_0
    key_t lockKey;             // the System V semaphore JACK locks the registry with
};
// jackd2's own (POSIX shared memory, /dev/shm).
Place systemPlace();

// How long to wait for the registry's lock before giving up: JACK holds it
// only for a few memory accesses.
inline constexpr std::chrono::milliseconds kLockTimeout{5000};

struct Server {
    pid_t pid = 0;
    std::string name;  // the server's name ("default" for the default server)
    uid_t uid = 0;     // whose server it is
};

struct Report {
    // False when the registry could not be read or has a layout this code
    // does not know; `error` says why, and nothing was changed.
    bool ok = false;
    std::string error;
    std::vector<Server> live;     // servers that hold their entry
    std::vector<Server> cleared;  // stale entries removed (clearStale only)
};

// The registry's servers; none means no registry at all, which is fine.
Report list(const Place& place = systemPlace());

// Removes each entry whose server is gone: its process no longer exists and
// nothing listens on its socket. An entry whose process exists is kept even
// when that process is not a JACK server (its number was reused): such an
// entry is left to JACK, which reclaims it when that name starts again.
Report clearStale(const Place& place = systemPlace());

// "'vantrel-e2e-1' (pid 123)" and the like, comma-separated.
std::string describe(const std::vector<Server>& servers);

// One line per cleared entry, for a harness to print.
std::vector<std::string> clearedLines(const Report& report);

// Why the registry is full, for a failure message: the live servers that
// hold it, or why it could not be read.
std::string fullReason(const Report& report);

}  // namespace vantrel::test::jack_registry
