#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/clock.h"

namespace vantrel {

class MidiPortSet;
class StatusSink;
struct UpgradeState;

enum class DiscoveryResult : int { Ready = 0, NoAnswer = 1, NormalOnly = 2, Fatal = -1 };

enum class RunOutcome {
    Updated,      // "Update Complete!" reached
    NoDevice,     // ten passes without the device ready
    DeviceFatal,  // no MIDI input, or too many devices
    Stalled,      // the device stopped pacing for the stall time-out
    Cancelled,
    NotStarted,  // ready, but no output kept: nothing was sent
};

const char* outcomeName(RunOutcome outcome);

namespace timing {
inline constexpr std::chrono::milliseconds kEmptyPollPause{1000};
inline constexpr unsigned kMaxCountPolls = 10;
inline constexpr unsigned kMaxInputDevices = 10;
inline constexpr unsigned kMaxOutputDevices = 10;
inline constexpr std::chrono::milliseconds kOutputOpenPause{10};
inline constexpr std::chrono::milliseconds kProbeReplyWait{50};
inline constexpr std::chrono::milliseconds kNormalModePause{1000};
inline constexpr unsigned kMaxDiscoveryPasses = 10;
inline constexpr std::chrono::milliseconds kPassRetryPause{1000};
inline constexpr std::chrono::milliseconds kStartWritePause{10};
inline constexpr std::chrono::seconds kDefaultStallTimeout{30};
}  // namespace timing

struct RunSettings {
    Clock::Duration stallTimeout = timing::kDefaultStallTimeout;
};

// Figures of the last run, for summaries.
struct RunStats {
    std::uint32_t packetsSent = 0;  // DataPackets sent, resends included
    std::uint32_t resendsAsked = 0;
    std::uint32_t passes = 0;
    Clock::TimePoint writeStarted{};  // when StartWrite went out
    Clock::TimePoint ended{};
};

// One upgrade run at a time: discovery passes, StartWrite, the paced packets.
// Runs on the worker thread; requestCancel() may come from any thread.
class UpgradeRun {
public:
    UpgradeRun(UpgradeState& state, MidiPortSet& ports, StatusSink& status, Clock& clock,
               RunSettings settings = {});

    RunOutcome onStartUpgrade();
    DiscoveryResult discoverDevice();

    // Ends discovery or the write phase at the next wake. A request made
    // while no run is under way applies to the next run.
    void requestCancel();

    const RunStats& stats() const { return stats_; }
    void setSettings(RunSettings settings) { settings_ = settings; }

private:
    enum class WriteEnd { Completed, NotStarted, Stalled, Cancelled };
    WriteEnd runWritePhase();
    void sendNextPacket();
    // A pause that a cancel cuts short; false when cancelled.
    bool pause(Clock::Duration d);
    bool cancelled() const { return cancel_.load(); }
    void log(const std::string& line);

    UpgradeState& state_;
    MidiPortSet& ports_;
    StatusSink& status_;
    Clock& clock_;
    RunSettings settings_;
    RunStats stats_;
    std::string statusText;
    std::atomic<bool> cancel_{false};
};

}  // namespace vantrel
