/*
 * Runs several device upgrades at once, one thread per device, and decides from a scan which
 * devices to write. run() builds each Device before any thread starts: its pinned backend, port
 * set, UpgradeRun and, with verifyAfter(), a verifier. It then publishes the devices under mutex_
 * so that requestCancel can reach them from another thread. After joining the threads it
 * unpublishes them and tears them down in order of dependency. planWrites turns a scan into one
 * entry per output. deviceExitCode and deviceOutcomeName let a verify result override an Updated
 * outcome.
 */
#include "cli/flash_many.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "cli/device_board.h"
#include "engine/exit_code.h"
#include "engine/run_state.h"
#include "engine/run_summary.h"
#include "engine/system_clock.h"
#include "midi/pinned_backend.h"
#include "midi/port_set.h"

namespace vantrel::cli {

// Everything of one device's run, made before its thread starts and gone
// after it has ended, so that a cancel can reach it at any time in between.
struct ManyFlash::Device {
    DeviceTarget target;
    // Being its own clock, its wake cuts short only this device's waits, such as the normal-mode
    // pause in work().
    SystemClock clock;  // its own: a wake is for this run alone
    DeviceLink link;
    std::unique_ptr<PinnedBackend> pinned;
    std::unique_ptr<MidiPortSet> ports;
    std::unique_ptr<UpgradeRun> run;
    std::unique_ptr<UpdateVerifier> verifier;  // with verifyAfter()
    DeviceRun result;
};

ManyFlash::ManyFlash(const LoadedImage& image, RunSettings settings, DeviceBoard& board)
    : image_(image), settings_(settings), board_(board) {}

ManyFlash::~ManyFlash() = default;

void ManyFlash::requestCancel() {
    // The flag is set before the lock is taken, so devices not yet published, and work() calls not
    // yet started, still see the cancel.
    cancelled_.store(true);
    std::lock_guard lock(mutex_);
    for (Device* device : devices_) {
        if (device->run) device->run->requestCancel();
        if (device->verifier) device->verifier->requestCancel();
        device->clock.wake();
    }
}

std::vector<DeviceRun> ManyFlash::run(const std::vector<DeviceTarget>& targets,
                                      const LinkMaker& links) {
    std::vector<std::unique_ptr<Device>> devices;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        auto device = std::make_unique<Device>();
        device->target = targets[k];
        // A link without a backend gets no run, and that device later ends as DeviceFatal without
        // a thread.
        device->link = links(k);
        if (device->link.backend) {
            StatusSink& lane = board_.lane(k);
            device->pinned = std::make_unique<PinnedBackend>(*device->link.backend,
                                                             targets[k].output, targets[k].input);
            device->ports = std::make_unique<MidiPortSet>(*device->pinned);
            device->ports->useOutputLock(device->link.lock.get());
            device->run =
                std::make_unique<UpgradeRun>(*device->ports, lane, device->clock, settings_);
            if (verifyTimeout_)
                device->verifier =
                    std::make_unique<UpdateVerifier>(*device->ports, lane, device->clock);
        }
        devices.push_back(std::move(device));
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& device : devices) devices_.push_back(device.get());
    }
    // A cancel that came while the links were made reaches the runs now.
    if (cancelled_.load()) requestCancel();

    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < devices.size(); ++k) {
        Device& device = *devices[k];
        if (!device.run) {
            device.result.outcome = RunOutcome::DeviceFatal;
            board_.printLaneLine(k,
                                 "ERROR:: cannot start MIDI for this device: " + device.link.why);
            continue;
        }
        // `device` is captured by reference; each Device sits behind a unique_ptr and `devices`
        // lives until after the join.
        threads.emplace_back([this, &device, k] { work(device, k); });
    }
    for (auto& thread : threads) thread.join();

    {
        std::lock_guard lock(mutex_);
        // Cleared before the resets below, so that a late requestCancel finds nothing to touch.
        devices_.clear();
    }
    std::vector<DeviceRun> results;
    for (auto& device : devices) {
        // The port set goes before the backends it listens through.
        device->verifier.reset();
        device->run.reset();
        device->ports.reset();
        device->pinned.reset();
        results.push_back(device->result);
    }
    return results;
}

void ManyFlash::work(Device& device, std::size_t index) {
    StatusSink& lane = board_.lane(index);
    Clock& clock = device.clock;
    const Clock::TimePoint start = clock.now();
    // Cancelled is the default, so a device that never starts reports Cancelled.
    RunOutcome outcome = RunOutcome::Cancelled;
    bool go = !cancelled_.load();
    if (go && device.target.mode == DeviceMode::Normal) {
        // As in a run: a device that answered in normal mode is given the
        // time to restart in update mode before it is probed again.
        logLine(lane, clock,
                "Device answered in normal mode, waiting for it to restart in update mode");
        const Clock::TimePoint until = start + timing::kNormalModePause;
        while (!cancelled_.load() && clock.now() < until) clock.waitUntil(until);
        go = !cancelled_.load();
    }
    if (go) {
        outcome = device.run->onStartUpgrade(image_);
    } else {
        logLine(lane, clock, "Upgrade cancelled.");
    }
    // `end` is taken before the ports close and before the verify, so runTime covers only the
    // upgrade.
    const Clock::TimePoint end = clock.now();
    device.ports->closeInputs();
    device.ports->closeOutput();
    if (outcome == RunOutcome::Updated && device.verifier && !cancelled_.load()) {
        if (const auto found = device.run->found())
            device.result.verify = device.verifier->verify(*found, image_, *verifyTimeout_);
    }

    // Stats are read even after a cancel, because work() is only started for devices that have a
    // run.
    const RunStats& stats = device.run->stats();
    device.result.outcome = outcome;
    device.result.packetsSent = device.run->state().packetsSent;
    device.result.resendsAsked = stats.resendsAsked;
    device.result.runTime = end - start;
    device.result.writeTime = writeTimeOf(stats, start, end);
}

int deviceExitCode(const DeviceRun& run) {
    // For an Updated run, the verify end decides the exit code; otherwise the run outcome does.
    if (run.outcome == RunOutcome::Updated && run.verify) return exitCodeFor(run.verify->end);
    return exitCodeFor(run.outcome);
}

std::string deviceOutcomeName(const DeviceRun& run) {
    // The verify's name is used only when its end is not Verified; a passing verify keeps the
    // Updated name.
    if (run.outcome == RunOutcome::Updated && run.verify && run.verify->end != VerifyEnd::Verified)
        return verifyEndName(run.verify->end);
    return outcomeName(run.outcome);
}

int overallExitCode(const std::vector<RunOutcome>& outcomes) {
    // An empty list gives kExitNoDevice; otherwise the result is the code of the first outcome
    // that is not OK.
    if (outcomes.empty()) return kExitNoDevice;
    for (const RunOutcome outcome : outcomes)
        if (exitCodeFor(outcome) != kExitOk) return exitCodeFor(outcome);
    return kExitOk;
}

WritePlan planWrites(const ScanResult& scan, const std::vector<std::string>& order) {
    WritePlan plan;
    // Given outputs keep their given order. Otherwise each output found by the scan is taken once,
    // in scan order.
    std::vector<std::string> outputs = order;
    if (outputs.empty())
        for (const auto& device : scan.devices)
            if (std::find(outputs.begin(), outputs.end(), device.outputName) == outputs.end())
                outputs.push_back(device.outputName);

    // Which output's device listens on each input taken so far.
    std::vector<std::pair<std::string, std::string>> inputsTaken;
    for (const auto& output : outputs) {
        WritePlan::Entry entry{output, std::nullopt, RunOutcome::NoDevice, {}};
        std::vector<const FoundDevice*> answers;
        for (const auto& device : scan.devices)
            if (device.outputName == output) answers.push_back(&device);
        if (answers.empty()) {
            entry.why = "No device answered the probe on this output";
            plan.entries.push_back(std::move(entry));
            continue;
        }
        const FoundDevice& first = *answers.front();
        // When one output is answered on several inputs, a warning is added and only the first
        // answer's input is used.
        if (answers.size() > 1) {
            std::string names;
            for (const FoundDevice* a : answers)
                names += (names.empty() ? "'" : ", '") + a->inputName + "'";
            plan.warnings.push_back("Warning: output '" + output +
                                    "' was answered on more than one input (" + names +
                                    "); only input '" + first.inputName + "' is listened to");
        }
        const auto taken = std::find_if(inputsTaken.begin(), inputsTaken.end(),
                                        [&](const auto& t) { return t.first == first.inputName; });
        // Example: outputs A and B both answer on input X. A takes X and is written; B becomes
        // NotStarted and names A.
        if (taken != inputsTaken.end()) {
            // Two runs on one input would each take the other's pacing notes.
            entry.outcome = RunOutcome::NotStarted;
            entry.why = "Not written: it answers on input '" + first.inputName +
                        "', as the device on output '" + taken->second +
                        "' does, and their requests could not be told apart";
            plan.entries.push_back(std::move(entry));
            continue;
        }
        inputsTaken.emplace_back(first.inputName, output);
        entry.target = DeviceTarget{output, first.inputName, first.version, first.mode};
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

}  // namespace vantrel::cli
