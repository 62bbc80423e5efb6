#pragma once

#include <atomic>
#include <memory>

#include "engine/clock.h"
#include "engine/input_handler.h"
#include "engine/prober.h"

namespace vantrel {

class PortLayer;
class StatusSink;
struct RunState;

// What a piece of work on the MIDI ports holds (a run, a scan, a verify):
// the port layer, where it reports, its clock, the cancel flag, the handler
// its inputs feed, the prober and the state the handler fills. When it goes
// it closes its inputs and leaves the port layer handing nothing to the
// handler.
//
// Runs on one thread; requestCancel() may come from any thread.
class PortSession {
public:
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    void requestCancel();

protected:
    PortSession(PortLayer& ports, StatusSink& status, Clock& clock);
    ~PortSession();

    PortLayer& ports_;
    StatusSink& status_;
    Clock& clock_;
    std::atomic<bool> cancel_{false};
    InputHandler handler_;
    Prober prober_;
    std::unique_ptr<RunState> state_;
};

}  // namespace vantrel
