/*
 * Waits until a deadline fixed at construction, or until a cancel, either for named MIDI outputs
 * to appear or for a device of a model to answer a scan. Each look either lists the outputs or
 * runs a DeviceScan that reports into Quiet, so its own lines are dropped. Between looks,
 * nextLook() logs a countdown line at most once every kWaitLineStep and pauses on the clock for up
 * to kWaitRescanPause. requestCancel() sets the flag, cancels the scan and wakes the clock, so a
 * pause in progress ends at once.
 */
#include "engine/device_wait.h"

#include <algorithm>

#include "engine/device_scan.h"
#include "engine/format_line.h"
#include "engine/pinned_ports.h"
#include "engine/port_layer.h"
#include "engine/status.h"

namespace vantrel {

// The scans' own lines ("Can not found any MIDI devices...") would repeat at
// every look; only the wait's lines are shown.
class DeviceWait::Quiet final : public StatusSink {
public:
    void postLogLine(std::string_view) override {}
    void postProgressRange(std::uint32_t) override {}
    void postProgressPos(std::uint32_t) override {}
    void showFileVersion(std::string_view) override {}
    void showDescription(std::string_view) override {}
    void showDeviceVersion(std::string_view) override {}
    void enableStart(bool) override {}
};

namespace {

// "ABCDE", or the bytes in hex when some are not printable.
std::string modelText(const ModelId& model) {
    // Bytes 0x21 through 0x7E are non-space printable ASCII; any other byte, space included, turns
    // the whole id into hex pairs separated by spaces.
    const bool printable = std::all_of(model.begin(), model.end(),
                                       [](std::uint8_t b) { return b >= 0x21 && b < 0x7F; });
    if (printable) return std::string(model.begin(), model.end());
    std::string hex;
    for (const std::uint8_t b : model) hex += formatLine("%s%02X", hex.empty() ? "" : " ", b);
    return hex;
}

long long secondsLeft(Clock::Duration d) {
    // Rounds up and never goes below zero: 1.2 s left shows as 2 s, and a passed deadline shows as
    // 0.
    return static_cast<long long>(
        std::chrono::ceil<std::chrono::seconds>(std::max(d, Clock::Duration::zero())).count());
}

}  // namespace

DeviceWait::DeviceWait(PortLayer& ports, StatusSink& status, Clock& clock, Clock::Duration timeout)
    : ports_(ports),
      status_(status),
      clock_(clock),
      deadline_(clock.now() + timeout),
      quiet_(std::make_unique<Quiet>()),
      scan_(std::make_unique<DeviceScan>(ports, *quiet_, clock)) {}

DeviceWait::~DeviceWait() = default;

void DeviceWait::requestCancel() {
    cancel_.store(true);
    scan_->requestCancel();
    clock_.wake();
}

void DeviceWait::log(const std::string& line) {
    logLine(status_, clock_, line);
}

bool DeviceWait::nextLook(const std::string& what, bool& said) {
    Clock::TimePoint now = clock_.now();
    if (cancel_.load() || now >= deadline_) return false;
    if (!said || now >= nextLine_) {
        log(formatLine("waiting for %s... %lld s", what.c_str(), secondsLeft(deadline_ - now)));
        // The first line starts the schedule from now; each later one steps from the previous due
        // time and skips the steps already past. A long scan therefore skips lines rather than
        // bunching them.
        nextLine_ = (said ? nextLine_ : now) + timing::kWaitLineStep;
        while (nextLine_ <= now) nextLine_ += timing::kWaitLineStep;
        said = true;
    }
    // The pause is cut short at the deadline. The loop below re-checks the time because waitUntil
    // may return early or be woken.
    const Clock::TimePoint until = std::min(clock_.now() + timing::kWaitRescanPause, deadline_);
    while (!cancel_.load() && (now = clock_.now()) < until) clock_.waitUntil(until);
    // True after a full pause, so the caller looks again; the deadline itself is checked at the
    // next call.
    return !cancel_.load();
}

WaitEnd DeviceWait::forOutputs(const std::vector<std::string>& wanted) {
    bool said = false;
    for (;;) {
        const PortLayer::Counts counts = ports_.countDevices();
        std::vector<std::string> outputs;
        for (unsigned j = 0; j < counts.outputs; ++j) outputs.push_back(ports_.outputName(j));
        std::string missing;
        for (const auto& name : wanted)
            if (chooseOutput(name, outputs).kind == OutputChoice::Kind::Unknown)
                missing += (missing.empty() ? "'" : ", '") + name + "'";
        if (missing.empty()) return WaitEnd::Found;
        if (!nextLook("MIDI output " + missing, said))
            return cancel_.load() ? WaitEnd::Cancelled : WaitEnd::TimedOut;
    }
}

WaitEnd DeviceWait::forDevice(const ModelId& model, const std::vector<std::string>& outputs) {
    bool said = false;
    for (;;) {
        // untilEachAnswers is false, so each look is one scan pass; a pass spoilt by late replies
        // is still repeated inside scan.
        const ScanResult found = scan_->scan(model, {outputs, false});
        // A cancel that arrives after the scan has ended is caught by the flag, even though the
        // result says Done.
        if (found.end == ScanEnd::Cancelled || cancel_.load()) return WaitEnd::Cancelled;
        if (!found.devices.empty()) return WaitEnd::Found;
        if (!nextLook("a device of model " + modelText(model), said))
            return cancel_.load() ? WaitEnd::Cancelled : WaitEnd::TimedOut;
    }
}

}  // namespace vantrel
