#include "app/run_upgrade.h"

#include <QMetaObject>

#include <exception>

#include "app/run_environment.h"
#include "engine/loaded_image.h"
#include "engine/status.h"

namespace vantrel {

CRunUpgrade::CRunUpgrade(StatusSink& status, RunEnvironment& env)
    : status_(status), env_(env), ports_(backend_), receiver_(std::make_unique<QObject>()) {
    setObjectName("CRunUpgrade");
    receiver_->moveToThread(this);
    ports_.useOutputLock(env.outputLock());
    status_.postProgressPos(0);
}

CRunUpgrade::~CRunUpgrade() {
    stop();
    wait();
}

void CRunUpgrade::postStartUpgrade(const std::string& midiApi,
                                   std::shared_ptr<const LoadedImage> image) {
    {
        std::lock_guard lock(runMutex_);
        ++queued_;
    }
    // WM_START_UPGRADE: queued to the receiver, which lives on the worker's
    // thread, so the run is carried out there, one request after the other.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [this, midiApi, image = std::move(image)] { onStartUpgrade(midiApi, *image); },
        Qt::QueuedConnection);
}

void CRunUpgrade::requestCancel() {
    std::lock_guard lock(runMutex_);
    if (current_)
        current_->requestCancel();
    else if (queued_ > 0)
        cancelQueued_ = true;
}

void CRunUpgrade::stop() {
    requestCancel();
    quit();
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

void CRunUpgrade::onStartUpgrade(const std::string& midiApi, const LoadedImage& image) {
    if (!useApi(midiApi)) {
        {
            std::lock_guard lock(runMutex_);
            --queued_;
            cancelQueued_ = false;
        }
        // The Start click disabled the button; no run will enable it again.
        status_.enableStart(true);
        emit runFinished(-1);
        return;
    }

    UpgradeRun run(ports_, status_, env_.clock(), env_.runSettings());
    {
        std::lock_guard lock(runMutex_);
        --queued_;
        current_ = &run;
        if (cancelQueued_) {
            cancelQueued_ = false;
            run.requestCancel();
        }
    }
    const RunOutcome outcome = run.onStartUpgrade(image);
    {
        std::lock_guard lock(runMutex_);
        current_ = nullptr;
    }
    emit runFinished(static_cast<int>(outcome));
}

}  // namespace vantrel
