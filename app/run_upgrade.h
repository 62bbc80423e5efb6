#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/switchable_backend.h"
#include "engine/found_device.h"
#include "engine/upgrade.h"
#include "midi/port_set.h"

namespace vantrel {

class RunEnvironment;
class StatusSink;
class DeviceScan;
class UpdateVerifier;
struct LoadedImage;

// The worker: a thread with a queue of its own that carries out one upgrade
// run for each start request (WM_START_UPGRADE), one at a time, in the order
// they were posted. It draws nothing: it reports through the StatusSink and
// says when each request has been dealt with.
class CRunUpgrade final {
public:
    // `outcome` is a RunOutcome, or -1 when no run could start; called on the
    // worker's thread after each start request.
    using FinishedHandler = std::function<void(int outcome)>;

    // Constructed on the user-interface thread; reports the progress position
    // 0 before the thread starts.
    CRunUpgrade(StatusSink& status, RunEnvironment& env, FinishedHandler finished);
    // Stops the thread and waits for it: see stop() and waitFinished() for a
    // bounded wait first.
    ~CRunUpgrade();
    CRunUpgrade(const CRunUpgrade&) = delete;
    CRunUpgrade& operator=(const CRunUpgrade&) = delete;

    // Starts the thread, which then waits for start requests.
    void start();
    bool isRunning() const;
    bool isFinished() const;

    // Posts a start request for `image`, which the run only reads. With
    // `verify`, a complete update is followed by a wait for the device to be
    // switched off and on and a check of the version it then reports (Cancel
    // ends that wait too). Any thread.
    // With `output`, only the device on that MIDI output (the name, or a
    // part of it, as vantrel-cli's --port takes it) is probed and written,
    // however many ports the machine has.
    void postStartUpgrade(const std::string& midiApi, std::shared_ptr<const LoadedImage> image,
                          bool verify = false, const std::string& output = {});

    // Ends the run under way, or the one already asked for and not begun yet.
    // Does nothing when neither exists, so that a late click can never cancel
    // a later run. Any thread.
    void requestCancel();

    // Cancels, drops the requests not begun and leaves the queue; returns at once.
    void stop();
    // True once the thread has ended, false when `timeout` passed first.
    bool waitFinished(std::chrono::milliseconds timeout);

private:
    struct Request {
        std::string midiApi;
        std::shared_ptr<const LoadedImage> image;
        bool verify = false;
        std::string output;
    };
    void loop();
    void onStartUpgrade(const Request& request);
    // The output and input of the device on `wanted`'s output; none, after
    // the lines that say why, when no device of the image's model answers there.
    std::optional<FoundDevice> findPinnedDevice(const std::string& wanted,
                                                const LoadedImage& image);
    void verifyUpdate(PortLayer& ports, const FoundDevice& device, const LoadedImage& image);
    bool useApi(const std::string& midiApi);

    StatusSink& status_;
    RunEnvironment& env_;
    FinishedHandler finished_;
    // Each run, scan and check has a port set of its own over this backend
    // (or over one output of it), made and let go on the worker thread.
    SwitchableBackend backend_;
    std::string api_;
    std::thread thread_;

    // Guards the queue, the thread's state and which run a cancel reaches;
    // held only for a few instructions.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> queue_;
    bool quit_ = false;
    bool started_ = false;
    bool ended_ = false;
    UpgradeRun* current_ = nullptr;
    UpdateVerifier* verifying_ = nullptr;
    DeviceScan* scanning_ = nullptr;
    bool cancelQueued_ = false;
};

}  // namespace vantrel
