#include "app/run_upgrade.h"

#include <exception>
#include <utility>

#include "app/run_environment.h"
#include "engine/loaded_image.h"
#include "engine/run_state.h"
#include "engine/run_summary.h"
#include "engine/update_verify.h"
#include "engine/status.h"

namespace vantrel {

CRunUpgrade::CRunUpgrade(StatusSink& status, RunEnvironment& env, FinishedHandler finished)
    : status_(status), env_(env), finished_(std::move(finished)), ports_(backend_) {
    ports_.useOutputLock(env.outputLock());
    status_.postProgressPos(0);
}

CRunUpgrade::~CRunUpgrade() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void CRunUpgrade::start() {
    std::lock_guard lock(mutex_);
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
                                   std::shared_ptr<const LoadedImage> image, bool verify) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        queue_.push_back({midiApi, std::move(image), verify});
    }
    changed_.notify_all();
}

void CRunUpgrade::requestCancel() {
    std::lock_guard lock(mutex_);
    if (current_)
        current_->requestCancel();
    else if (verifying_)
        verifying_->requestCancel();
    else if (!queue_.empty())
        cancelQueued_ = true;
}

void CRunUpgrade::stop() {
    {
        std::lock_guard lock(mutex_);
        if (current_) current_->requestCancel();
        if (verifying_) verifying_->requestCancel();
        queue_.clear();
        quit_ = true;
    }
    changed_.notify_all();
}

bool CRunUpgrade::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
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
            changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) break;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        onStartUpgrade(request.midiApi, *request.image, request.verify);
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
        backend_.replace(nullptr);
        api_.clear();
        logLine(status_, env_.clock(), "MIDI API \"" + midiApi + "\" cannot be used: " + e.what());
        return false;
    }
}

void CRunUpgrade::onStartUpgrade(const std::string& midiApi, const LoadedImage& image,
                                 bool verify) {
    if (!useApi(midiApi)) {
        {
            std::lock_guard lock(mutex_);
            cancelQueued_ = false;
        }
        // The Start click disabled the button; no run will enable it again.
        status_.enableStart(true);
        finished_(-1);
        return;
    }

    UpgradeRun run(ports_, status_, env_.clock(), env_.runSettings());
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
    const std::optional<FoundDevice> written =
        verify && outcome == RunOutcome::Updated ? run.found() : std::nullopt;
    {
        std::lock_guard lock(mutex_);
        current_ = nullptr;
    }
    // The figures of the run, as the command line ends with them.
    const RunStats& stats = run.stats();
    status_.postLogLine(summaryLine(
        {outcome, run.state().packetsSent, image.totalPackets, image.length(), stats.resendsAsked,
         ended - started,
         stats.writeStarted > started ? std::optional<Clock::Duration>(ended - stats.writeStarted)
                                      : std::nullopt}));
    if (written) verifyUpdate(*written, image);
    finished_(static_cast<int>(outcome));
}

void CRunUpgrade::verifyUpdate(const FoundDevice& device, const LoadedImage& image) {
    UpdateVerifier verifier(ports_, status_, env_.clock());
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        verifying_ = &verifier;
    }
    (void)verifier.verify(device, image);
    std::lock_guard lock(mutex_);
    verifying_ = nullptr;
}

}  // namespace vantrel
