#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/device_scan.h"
#include "engine/loaded_image.h"
#include "engine/update_verify.h"
#include "engine/upgrade.h"
#include "midi/backend.h"
#include "midi/output_lock.h"

namespace vantrel::cli {

class DeviceBoard;

// One device to write, as the scan found it.
struct DeviceTarget {
    std::string output;  // the port it listens on
    std::string input;   // the port it answers on
    std::uint32_t version = 0;
    DeviceMode mode = DeviceMode::Update;
};

// How one device's run ended, with its figures.
struct DeviceRun {
    RunOutcome outcome = RunOutcome::NotStarted;
    std::uint32_t packetsSent = 0;  // how far the transfer got
    std::uint32_t resendsAsked = 0;
    Clock::Duration runTime{};
    std::optional<Clock::Duration> writeTime;  // from StartWrite; none when nothing was written
    std::optional<VerifyResult> verify;        // none: not verified (not asked, or not updated)
};

// A device's own exit code and outcome: its run's, or its verification's
// when the run updated it and the verification failed.
int deviceExitCode(const DeviceRun& run);
std::string deviceOutcomeName(const DeviceRun& run);

// A device's own way to the MIDI system: a backend object of its own (one
// output each), and the lock that keeps other programs off its output.
struct DeviceLink {
    std::shared_ptr<MidiBackend> backend;  // none: `why` says what went wrong
    std::unique_ptr<OutputLock> lock;      // none: no other program can reach the ports
    std::string why;
};
using LinkMaker = std::function<DeviceLink(std::size_t index)>;

// Writes several devices at once. Each device has its own backend, port set,
// clock and run (with its own run state), on a thread of its own, and an ordinary run
// over a view of only its output and input: it reads pacing notes from its
// own input alone, so that one device's stall, resend storm or failure never
// reaches another.
class ManyFlash {
public:
    // Every device is written `image`, which must outlive the runs; they only
    // read it. Lane k of `board` is target k's.
    ManyFlash(const LoadedImage& image, RunSettings settings, DeviceBoard& board);
    ~ManyFlash();
    ManyFlash(const ManyFlash&) = delete;
    ManyFlash& operator=(const ManyFlash&) = delete;

    // Makes the links in order on this thread, then runs every device at once;
    // returns when every run has ended, one result per target.
    std::vector<DeviceRun> run(const std::vector<DeviceTarget>& targets, const LinkMaker& links);

    // Any thread: ends every run at its next wake, and keeps runs not yet
    // started from starting.
    void requestCancel();

    // Each device that is updated is then verified, waiting up to `timeout`
    // for it to answer again. Before run().
    void verifyAfter(Clock::Duration timeout) { verifyTimeout_ = timeout; }

private:
    struct Device;
    void work(Device& device, std::size_t index);

    const LoadedImage& image_;
    RunSettings settings_;
    DeviceBoard& board_;
    std::optional<Clock::Duration> verifyTimeout_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // guards devices_ for requestCancel()
    std::vector<Device*> devices_;
};

// The code a program that wrote these devices ends with: 0 when every one
// was updated, else the code of the first that was not; no device at all is
// "no device".
int overallExitCode(const std::vector<RunOutcome>& outcomes);

// What to write, from a scan: the first input each output answered on, and a
// line for each answer that is passed over. `order` lists the outputs in the
// order to write them (empty: the scan's order).
struct WritePlan {
    struct Entry {
        std::string output;
        std::optional<DeviceTarget> target;         // none: not written
        RunOutcome outcome = RunOutcome::NoDevice;  // when not written
        std::string why;                            // when not written
    };
    std::vector<Entry> entries;
    std::vector<std::string> warnings;
};
WritePlan planWrites(const ScanResult& scan, const std::vector<std::string>& order);

}  // namespace vantrel::cli
