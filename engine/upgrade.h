#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/found_device.h"
#include "engine/input_handler.h"
#include "engine/loaded_image.h"
#include "engine/port_session.h"
#include "engine/prober.h"
#include "engine/protocol.h"
#include "engine/run_state.h"

namespace vantrel {

class PortLayer;
class StatusSink;

enum class DiscoveryResult : int { Ready = 0, NoAnswer = 1, NormalOnly = 2, Fatal = -1 };

enum class RunOutcome {
    Updated,      // "Update Complete!" reached
    NoDevice,     // ten passes without the device ready
    DeviceFatal,  // no MIDI input, or too many devices
    Stalled,      // the device asked for no new packet within the stall time-out
    Cancelled,
    NotStarted,   // nothing could be written (several devices: the one found could not be)
    ResendLimit,  // the device asked for the same packet again too many times in a row
    OutputBusy,   // another program is writing to the device's output
    Lost,         // the device's ports or the MIDI system went away during the run
    Skipped,      // left alone: it already runs the file's version (skipSame)
    KeptNewer,    // left alone: it runs a newer version than the file (noDowngrade)
};

const char* outcomeName(RunOutcome outcome);

// Logged after a write phase that ended part way (stall, resend limit, cancel,
// a port gone).
extern const char* const kRestartAdvice;
// Logged after the two too-many-ports lines: the way to write a device on a
// machine with that many ports without unplugging any.
inline constexpr char kTooManyPortsWayOut[] =
    "To write one device among this many ports, pick its output: the window's Device output "
    "menu, or vantrel-cli flash --port NAME FILE (vantrel-cli devices FILE lists each device "
    "with its output).";

namespace timing {
inline constexpr std::chrono::milliseconds kEmptyPollPause{1000};
inline constexpr unsigned kMaxCountPolls = 10;
inline constexpr unsigned kMaxInputDevices = 10;
inline constexpr unsigned kMaxOutputDevices = 10;
inline constexpr std::chrono::milliseconds kNormalModePause{1000};
inline constexpr unsigned kMaxDiscoveryPasses = 10;
inline constexpr std::chrono::milliseconds kPassRetryPause{1000};
inline constexpr std::chrono::milliseconds kStartWritePause{10};
inline constexpr std::chrono::seconds kDefaultStallTimeout{30};
// A device that keeps asking for the same packet is not going to take it: two
// writers on one device, or a link that garbles every copy, trade resends for
// ever without this.
inline constexpr unsigned kDefaultMaxResends = 20;
}  // namespace timing

struct RunSettings {
    // How long the device may go without asking for a new packet; its
    // requests for the same packet again do not count as progress.
    Clock::Duration stallTimeout = timing::kDefaultStallTimeout;
    // How many times in a row the device may ask for the same packet again;
    // one more ends the run.
    unsigned maxResends = timing::kDefaultMaxResends;
    // Version guards, both off by default: the file is written whatever the
    // device runs. A device already at the file's version is left alone; a
    // device at a newer version is left alone.
    bool skipSame = false;
    bool noDowngrade = false;
};

// The version value of the file's version characters ("102" is 102, shown as
// V1.02 and as a device's 1.02); none when they are not three digits.
std::optional<std::uint32_t> fileVersionValue(const VersionChars& version);

// Figures of the last run, for summaries.
struct RunStats {
    std::uint32_t packetsSent = 0;  // DataPackets sent, resends included
    std::uint32_t resendsAsked = 0;
    std::uint32_t mostResendsInARow = 0;  // of one packet, without a request for a new one
    std::uint32_t passes = 0;
    std::uint32_t lateReplies = 0;    // ProbeReplies that came after their output's wait
    Clock::Duration replyWait{};      // the reply wait of the last pass
    Clock::TimePoint writeStarted{};  // when StartWrite went out
    Clock::TimePoint ended{};
};

// One upgrade run at a time: discovery passes, StartWrite, the paced packets.
// Each run starts from a fresh run state. Runs on the worker thread;
// requestCancel() may come from any thread.
class UpgradeRun : public PortSession {
public:
    UpgradeRun(PortLayer& ports, StatusSink& status, Clock& clock, RunSettings settings = {});

    // `image` must stay as it is until the run returns.
    RunOutcome onStartUpgrade(const LoadedImage& image);

    // requestCancel() ends discovery or the write phase at the next wake. A
    // request made while no run is under way applies to the next run.

    const RunStats& stats() const { return stats_; }
    void setSettings(RunSettings settings) { settings_ = settings; }
    // The state the last run left (a fresh one before the first run).
    const RunState& state() const { return *state_; }
    // The device the last run took in update mode; none when it took none.
    std::optional<FoundDevice> found() const;

private:
    enum class WriteEnd { Completed, Stalled, Cancelled, ResendLimit, OutputBusy, Lost };
    DiscoveryResult discoverDevice();
    WriteEnd runWritePhase();
    // Answers the device's requests until the last one, a stall, one resend
    // too many, a cancel or a port gone.
    WriteEnd pacePackets();
    void sendNextPacket();
    // Arms the port layer with the packets for the device's next request, a
    // new one and the last one again, unless armed already or refused.
    void armNext();
    // Takes the arming back and counts the packet the transport sent from
    // it, as the request that called for it; true when it sent one.
    bool settleArmed(Clock::TimePoint& deadline);
    bool pause(Clock::Duration d) { return prober_.pause(d); }
    bool cancelled() const { return cancel_.load(); }
    void log(const std::string& line);
    // What went away under the write phase, as the line that says so: the
    // MIDI system, the device's output or the input it answers on. Empty
    // while all is there.
    std::string lostWhileWriting() const;
    // Plain lines after the fixed ones: where the device was found, or why
    // none was and what to do.
    void describeFind();
    void explainNoDevice();
    // Compares the version the device answered with and the file's: a plain
    // line about a downgrade, and the outcome when a guard leaves the device
    // alone.
    std::optional<RunOutcome> checkVersions();
    // One output of a pass: open, Probe, wait, the two tests.
    enum class ProbeStep { Next, TakenNormal, TakenUpdate, Cancelled };
    ProbeStep probeOutput(unsigned j);

    RunSettings settings_;
    RunStats stats_;
    std::string statusText;
    const LoadedImage* image_ = nullptr;  // during a run
    std::uint32_t resendsInARow_ = 0;     // requests for the same packet since the last new one
    std::string lost_;  // the line said when the run ended for a port or system gone
    // The arming in place during the write phase: each case's request and
    // its packet, kept here for the port layer's copy to be made from.
    static constexpr std::size_t kArmedCases = 2;
    bool armed_ = false;
    bool armRefused_ = false;  // this transport sends nothing by itself: no more tries
    std::size_t armedCount_ = 0;
    std::array<DeviceSignal, kArmedCases> armedSignals_{};
    std::array<DataPacket, kArmedCases> armedPackets_{};
};

}  // namespace vantrel
