/*
 * Posts a log line to the sink, then sleeps the fixed log pause.
 */
#include "engine/status.h"

namespace vantrel {

void logLine(StatusSink& status, Clock& clock, std::string_view line) {
    status.postLogLine(line);
    clock.sleepFor(kLogLinePause);
}

}  // namespace vantrel
