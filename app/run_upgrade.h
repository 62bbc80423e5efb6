#pragma once

#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <string>

#include "app/switchable_backend.h"
#include "engine/upgrade.h"
#include "midi/port_set.h"

namespace vantrel {

class RunEnvironment;
class StatusSink;
struct LoadedImage;

// The worker: a thread with its own event loop that carries out one upgrade
// run for each start request (WM_START_UPGRADE), one at a time, in the order
// they were posted.
class CRunUpgrade final : public QThread {
    Q_OBJECT
public:
    // Constructed on the user-interface thread; reports the progress position
    // 0 before the thread starts.
    CRunUpgrade(StatusSink& status, RunEnvironment& env);
    // The thread must have finished (see stop()).
    ~CRunUpgrade() override;

    // Posts a start request for `image`, which the run only reads. Any thread.
    void postStartUpgrade(const std::string& midiApi, std::shared_ptr<const LoadedImage> image);

    // Ends the run under way, or the one already asked for and not begun yet.
    // Does nothing when neither exists, so that a late click can never cancel
    // a later run. Any thread.
    void requestCancel();

    // Cancels, leaves the event loop and returns at once; finished() follows.
    void stop();

signals:
    // After each start request has been dealt with; `outcome` is a RunOutcome,
    // or -1 when no run could start.
    void runFinished(int outcome);

private:
    void onStartUpgrade(const std::string& midiApi, const LoadedImage& image);
    bool useApi(const std::string& midiApi);

    StatusSink& status_;
    RunEnvironment& env_;
    SwitchableBackend backend_;
    MidiPortSet ports_;
    std::string api_;
    // Lives on the worker's thread: what is queued to it runs there.
    std::unique_ptr<QObject> receiver_;

    // Guards which run a cancel reaches; held only for a few instructions.
    std::mutex runMutex_;
    UpgradeRun* current_ = nullptr;
    unsigned queued_ = 0;
    bool cancelQueued_ = false;
};

}  // namespace vantrel
