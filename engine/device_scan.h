#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/found_device.h"
#include "engine/port_session.h"
#include "engine/types.h"

namespace vantrel {

class PortLayer;
class StatusSink;

namespace timing {
// A scan listens to this many inputs at most; a machine with more is scanned
// on the first ones, and says so.
inline constexpr unsigned kMaxScanInputs = 32;
}  // namespace timing

struct ScanRequest {
    // The outputs to probe, by full name; empty: every output.
    std::vector<std::string> outputs;
    // Probe the outputs that have not answered again, a pass at a time as a
    // run does, until each has answered or the passes run out. Otherwise one
    // pass is enough (a pass spoilt by late replies is always made again).
    bool untilEachAnswers = false;
};

enum class ScanEnd { Done, NoInputs, Cancelled };

struct ScanResult {
    ScanEnd end = ScanEnd::Done;
    // Every answer, by output then input; an output answered on two inputs
    // shows twice.
    std::vector<FoundDevice> devices;
    // Requested outputs that gave no answer (or were not there).
    std::vector<std::string> unanswered;
    unsigned inputs = 0;    // MIDI inputs on the machine, at the last pass
    unsigned listened = 0;  // of which were opened
    unsigned outputs = 0;
    unsigned passes = 0;
    std::uint32_t lateReplies = 0;  // replies that came after their Probe's wait
    Clock::Duration replyWait{};    // the wait of the last pass
    // Answers that could not be tied to an output even at the longest wait:
    // the line that says so (a device too slow to tell where it listens).
    std::string tooLate;
};

// Finds every device of a model among the MIDI ports: every input is
// listened to, and the outputs are probed one at a time with the same waits
// and the same prober as a run's discovery, so that each answer is tied to
// the output it answers and the input it came on. It sends nothing but the
// Probe, and leaves no port open.
//
// Runs on one thread; requestCancel() may come from any thread.
class DeviceScan : public PortSession {
public:
    DeviceScan(PortLayer& ports, StatusSink& status, Clock& clock);

    ScanResult scan(const ModelId& model, const ScanRequest& request = {});

private:
    struct Pass {
        std::vector<FoundDevice> found;
        bool cancelled = false;
        bool noInputs = false;
        bool listened = false;  // probed, then listened for late answers
    };
    Pass runPass(const ScanRequest& request, const std::vector<std::string>& pending,
                 ScanResult& result);
    // One output: open, Probe, wait, and what came in its window, asked
    // again where an answer may be another output's late one. False when
    // cancelled.
    bool probeOutput(unsigned output, std::vector<FoundDevice>& found);
    void log(const std::string& line);
};

}  // namespace vantrel
