/*
 * Builds a session's handler, prober and fresh run state; a cancel also wakes the waiting worker.
 */
#include "engine/port_session.h"

#include "engine/port_layer.h"
#include "engine/run_state.h"

namespace vantrel {

PortSession::PortSession(PortLayer& ports, StatusSink& status, Clock& clock)
    : ports_(ports),
      status_(status),
      clock_(clock),
      handler_(clock),
      prober_(ports, status, clock, cancel_),
      state_(std::make_unique<RunState>()) {}

PortSession::~PortSession() {
    // Closed first: the receiver may only change while no input is open.
    ports_.closeInputs();
    ports_.setReceiver(nullptr);
}

void PortSession::requestCancel() {
    cancel_.store(true);
    clock_.wake();
}

}  // namespace vantrel
