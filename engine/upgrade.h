#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/clock.h"

namespace vantrel {

class PortLayer;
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
// Where the transport itself takes a while (JACK moves MIDI once per period),
// the reply wait is the device's 50 ms plus this many times the transport's
// round trip, so that a device answering in time is heard in time.
inline constexpr unsigned kLatencyMargin = 2;
// After a pass in which a reply came only once its output had been tested,
// the next pass waits twice as long, up to this.
inline constexpr std::chrono::milliseconds kMaxProbeReplyWait{1000};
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
    std::uint32_t lateReplies = 0;   // ProbeReplies that came after their output's tests
    Clock::Duration replyWait{};     // the reply wait of the last pass
    Clock::TimePoint writeStarted{};  // when StartWrite went out
    Clock::TimePoint ended{};
};

// One upgrade run at a time: discovery passes, StartWrite, the paced packets.
// Runs on the worker thread; requestCancel() may come from any thread.
class UpgradeRun {
public:
    UpgradeRun(UpgradeState& state, PortLayer& ports, StatusSink& status, Clock& clock,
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
    // After a fixed line about a failed open or send: the port layer's reason.
    void logCause();
    // One output of a pass: open, Probe, wait, the two tests.
    enum class ProbeStep { Next, TakenNormal, TakenUpdate, Cancelled };
    ProbeStep probeOutput(unsigned j);

    UpgradeState& state_;
    PortLayer& ports_;
    StatusSink& status_;
    Clock& clock_;
    RunSettings settings_;
    RunStats stats_;
    std::string statusText;
    std::atomic<bool> cancel_{false};
    Clock::Duration replyWait_{};
    std::uint32_t lastWindow_ = 0;    // the last Probe's window number
    std::uint32_t lateCounted_ = 0;  // late replies already acted on this run
};

}  // namespace vantrel
