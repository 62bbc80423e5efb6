/*
 * The worker thread's side of an upgrade. start() launches loop(), which waits on changed_ and
 * hands each queued request to onStartUpgrade in posting order until stop() sets quit_. A request
 * reuses or remakes the MIDI backend, may narrow it to one device found by a scan, runs an
 * UpgradeRun, logs a summary line, may check the new version, and ends with finished_ on each
 * path. The scan, run and verifier under way are published in scanning_, current_ and verifying_
 * under mutex_, so that requestCancel and stop on other threads can reach them; cancelQueued_
 * holds a cancel asked for before any of them exists.
 */
#include "app/run_upgrade.h"

#include <exception>
#include <utility>

#include "app/run_environment.h"
#include "engine/device_scan.h"
#include "engine/loaded_image.h"
#include "engine/pinned_ports.h"
#include "engine/run_state.h"
#include "engine/run_summary.h"
#include "engine/update_verify.h"
#include "engine/status.h"
#include "midi/pinned_backend.h"

namespace vantrel {

CRunUpgrade::CRunUpgrade(StatusSink& status, RunEnvironment& env, FinishedHandler finished)
    : status_(status), env_(env), finished_(std::move(finished)) {
    status_.postProgressPos(0);
}

CRunUpgrade::~CRunUpgrade() {
    // stop() first, so that loop leaves its wait; an idle thread would otherwise never end and
    // join would block for good.
    stop();
    if (thread_.joinable()) thread_.join();
}

void CRunUpgrade::start() {
    std::lock_guard lock(mutex_);
    // A second call does nothing, so a joinable thread_ is never assigned over.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { loop(); });
}

bool CRunUpgrade::isRunning() const {
    std::lock_guard lock(mutex_);
    return started_ && !ended_;
}

bool CRunUpgrade::isFinished() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void CRunUpgrade::postStartUpgrade(const std::string& midiApi,
                                   std::shared_ptr<const LoadedImage> image, bool verify,
                                   const std::string& output) {
    {
        std::lock_guard lock(mutex_);
        // After stop() nothing drains the queue any more, so late requests are dropped here.
        if (quit_) return;
        queue_.push_back({midiApi, std::move(image), verify, output});
    }
    changed_.notify_all();
}

void CRunUpgrade::requestCancel() {
    std::lock_guard lock(mutex_);
    // onStartUpgrade clears each pointer before the next stage sets its own, so this order only
    // picks the stage under way; cancelQueued_ is taken up by whichever stage of the waiting
    // request begins next.
    if (current_)
        current_->requestCancel();
    else if (verifying_)
        verifying_->requestCancel();
    else if (scanning_)
        scanning_->requestCancel();
    else if (!queue_.empty())
        cancelQueued_ = true;
}

void CRunUpgrade::stop() {
    {
        std::lock_guard lock(mutex_);
        if (current_) current_->requestCancel();
        if (verifying_) verifying_->requestCancel();
        if (scanning_) scanning_->requestCancel();
        queue_.clear();
        quit_ = true;
    }
    changed_.notify_all();
}

bool CRunUpgrade::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
    // ended_ is set by loop only after it leaves for good; the join happens with the lock
    // released, so the thread's final lock in loop cannot deadlock with it.
    if (!changed_.wait_for(lock, timeout, [this] { return ended_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void CRunUpgrade::loop() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            // quit_ is checked before the queue, so requests still waiting are never begun after
            // stop().
            changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) break;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        onStartUpgrade(request);
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool CRunUpgrade::useApi(const std::string& midiApi) {
    // A MIDI system that stopped (the JACK server ended) is opened afresh;
    // the lost connection must be gone before a new one can be made.
    if (backend_.hasBackend() && midiApi == api_ && backend_.stoppedReason().empty()) return true;
    backend_.replace(nullptr);
    try {
        backend_.replace(env_.makeBackend(midiApi));
        api_ = midiApi;
        return true;
    } catch (const std::exception& e) {
        // On failure no backend is left and api_ is empty, so the next request always makes a new
        // one.
        backend_.replace(nullptr);
        api_.clear();
        logLine(status_, env_.clock(), "MIDI API \"" + midiApi + "\" cannot be used: " + e.what());
        return false;
    }
}

std::optional<FoundDevice> CRunUpgrade::findPinnedDevice(const std::string& wanted,
                                                      const LoadedImage& image) {
    backend_.refresh();
    const OutputChoice choice = chooseOutput(wanted, backend_.outputNames());
    if (choice.kind == OutputChoice::Kind::Unknown) {
        logLine(status_, env_.clock(), "ERROR:: no MIDI output '" + wanted + "' is here");
        return std::nullopt;
    }
    if (choice.kind == OutputChoice::Kind::Ambiguous) {
        std::string names;
        // With matches A and B, names becomes 'A', 'B'.
        for (const auto& name : choice.matches) names += (names.empty() ? "'" : ", '") + name + "'";
        logLine(status_, env_.clock(),
                "ERROR:: MIDI output '" + wanted + "' could be any of " + names);
        return std::nullopt;
    }
    ScanResult found;
    {
        MidiPortSet ports(backend_, timing::kMaxScanInputs);
        DeviceScan scan(ports, status_, env_.clock());
        {
            std::lock_guard lock(mutex_);
            // Publishing before reading cancelQueued_ lets a later cancel reach the scan directly,
            // while one made earlier is applied here.
            scanning_ = &scan;
            if (cancelQueued_ || quit_) {
                cancelQueued_ = false;
                scan.requestCancel();
            }
        }
        found = scan.scan(image.modelId, {{choice.name}, true});
        std::lock_guard lock(mutex_);
        scanning_ = nullptr;
    }
    for (const FoundDevice& device : found.devices)
        if (device.outputName == choice.name) return device;
    // A cancelled scan ends without this line.
    if (found.end != ScanEnd::Cancelled)
        logLine(status_, env_.clock(),
                "No device of this file's model answered on MIDI output '" + choice.name + "'");
    return std::nullopt;
}

void CRunUpgrade::onStartUpgrade(const Request& request) {
    const LoadedImage& image = *request.image;
    if (!useApi(request.midiApi)) {
        {
            std::lock_guard lock(mutex_);
            // The queued cancel belonged to this request and must not reach the next one.
            cancelQueued_ = false;
        }
        // The Start click disabled the button; no run will enable it again.
        status_.enableStart(true);
        finished_(-1);
        return;
    }

    // One output picked: the run sees that device's two ports and no other.
    std::optional<PinnedBackend> pinned;
    if (!request.output.empty()) {
        const std::optional<FoundDevice> device = findPinnedDevice(request.output, image);
        if (!device) {
            status_.enableStart(true);
            finished_(static_cast<int>(RunOutcome::NoDevice));
            return;
        }
        pinned.emplace(backend_, device->outputName, device->inputName);
    }
    // The cast gives both branches the same type, MidiBackend&.
    MidiPortSet ports(pinned ? static_cast<MidiBackend&>(*pinned) : backend_);
    ports.useOutputLock(env_.outputLock());

    UpgradeRun run(ports, status_, env_.clock(), env_.runSettings());
    {
        std::lock_guard lock(mutex_);
        current_ = &run;
        if (cancelQueued_ || quit_) {
            cancelQueued_ = false;
            run.requestCancel();
        }
    }
    const Clock::TimePoint started = env_.clock().now();
    const RunOutcome outcome = run.onStartUpgrade(image);
    const Clock::TimePoint ended = env_.clock().now();
    // Only a run that ended Updated, with verify asked for, is checked, on the device it found.
    const std::optional<FoundDevice> written =
        request.verify && outcome == RunOutcome::Updated ? run.found() : std::nullopt;
    {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
    }
    // The figures of the run, as the command line ends with them.
    const RunStats& stats = run.stats();
    status_.postLogLine(summaryLine(
        {outcome, run.state().packetsSent, image.totalPackets, image.length(), stats.resendsAsked,
         ended - started, writeTimeOf(stats, started, ended)}));
    // current_ is already null, so a cancel from now on reaches the verifier through verifying_.
    if (written) verifyUpdate(ports, *written, image);
    finished_(static_cast<int>(outcome));
}

void CRunUpgrade::verifyUpdate(PortLayer& ports, const FoundDevice& device,
                               const LoadedImage& image) {
    UpdateVerifier verifier(ports, status_, env_.clock());
    {
        std::lock_guard lock(mutex_);
        // After stop() the check is skipped, since nothing would cancel its wait.
        if (quit_) return;
        verifying_ = &verifier;
    }
    (void)verifier.verify(device, image);
    std::lock_guard lock(mutex_);
    verifying_ = nullptr;
}

}  // namespace vantrel
