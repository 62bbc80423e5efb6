#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>

namespace vantrel::test {

// A JACK server of the test's own on the dummy driver, under a name no other
// running test uses, so tests neither need nor disturb a user's MIDI setup.
//
// While it lives, JACK_DEFAULT_SERVER names it and JACK_NO_START_SERVER is
// set, so every JACK client of this process (RtMidi's included) reaches this
// server and no other. Construct it before other threads read the
// environment. The server is asked to stop when the thread that made it dies,
// so a crashed test leaves no server running.
//
// Names come from a small fixed pool, each held through a lock file while its
// server runs. JACK keeps a registry of at most eight servers and frees an
// entry left by a server that died uncleanly only when a server of the same
// name starts again: fresh names on every run would fill it for good. When
// jackd is refused because the registry is full, the entries of servers that
// are gone are cleared (a line on stderr says which) and jackd is started
// once more; when none is stale, error() names the servers that hold it.
//
// A test that cannot get its server fails with error(): a skip would pass
// unnoticed on a machine where the tests never reach JACK.
class PrivateJackServer {
public:
    static constexpr int kNamePool = 8;
    static constexpr std::chrono::milliseconds kReadyPollPause{50};
    static constexpr int kReadyPolls = 100;
    static constexpr std::chrono::milliseconds kStopPollPause{20};
    static constexpr int kStopPolls = 150;

    // Starts jackd and waits, bounded, until a client can connect. Never
    // throws: see running() and error().
    PrivateJackServer();
    // Stops the server and puts the environment back.
    ~PrivateJackServer();
    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    bool running() const { return running_; }
    const std::string& name() const { return name_; }

    // Sends `sig` to the server: SIGSTOP freezes it, SIGCONT thaws it.
    void signal(int sig);
    // Ends the server with `sig` and waits for it to go: SIGTERM shuts it
    // down in order, SIGKILL makes it die at once. A server that dies
    // uncleanly leaves its entry in JACK's registry, which only a server of
    // the same name frees: the destructor then starts and stops one, so by
    // then every JACK client of this process must be closed.
    void kill(int sig);
    // Why it is not running, with the server's own output when there is any.
    const std::string& error() const { return error_; }

private:
    enum class Launch { Running, Failed, NameClash, RegistryFull };
    bool claimName(int k);
    Launch launch();
    void stop();
    // Waits, bounded, for the server to exit; false if it still runs.
    bool reap();
    // Our server's files of clients it left open; only while we hold its name.
    void removeClientFiles();

    std::string name_;
    int nameLock_ = -1;
    std::string logPath_;
    std::string error_;
    pid_t pid_ = -1;
    bool running_ = false;
    bool diedUncleanly_ = false;
    bool hadServerVar_ = false;
    std::string oldServerVar_;
    bool hadNoStartVar_ = false;
    std::string oldNoStartVar_;
};

}  // namespace vantrel::test
