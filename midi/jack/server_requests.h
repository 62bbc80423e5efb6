#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vantrel {

// The libjack calls that wait for the JACK server's answer (opening a
// client, making and breaking connections, taking ports and the client
// down), made one at a time, in the order posted, on a thread of their own.
//
// libjack waits for an answer with no time-out, and a stopped server
// (SIGSTOP, a debugger, a hung machine) never gives one: made here, such a
// call holds only this thread, and the caller decides how long to wait. A
// call nobody waits for any more still runs, in its turn: what comes after
// it finds the server as that call left it.
class ServerRequests {
public:
    using Clock = std::chrono::steady_clock;

    // One posted call.
    class Pending {
    public:
        // True once the call has run; false when `deadline` came first.
        bool waitUntil(Clock::time_point deadline);

    private:
        friend class ServerRequests;
        void finish();

        std::mutex mutex_;
        std::condition_variable done_;
        bool finished_ = false;
    };

    ServerRequests();
    // Runs what is still queued, then ends the thread. Unless abandon() was
    // called, the owner must not destroy this while a call is stuck.
    ~ServerRequests();
    ServerRequests(const ServerRequests&) = delete;
    ServerRequests& operator=(const ServerRequests&) = delete;

    // Queues `call`; what it captures must outlive the call, whoever waits.
    std::shared_ptr<Pending> post(std::function<void()> call);

    // How long ago the call now running was posted; zero while none runs.
    Clock::duration busyFor() const;

    // Leaves the thread to run what is queued whenever the server lets it,
    // and to end after; this object may go at once. Nothing may be posted
    // afterwards.
    void abandon();

private:
    struct Queue;
    static void serve(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> queue_;
    std::thread thread_;  // last: serves the queue above
};

}  // namespace vantrel
