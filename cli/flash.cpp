#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/midi_api.h"
#include "cli/terminal_status.h"
#include "cli/trace_backend.h"
#include "engine/exit_code.h"
#include "engine/protocol.h"
#include "engine/system_clock.h"
#include "engine/upgrade.h"
#include "engine/upgrade_state.h"
#include "image/firmware.h"
#include "midi/port_set.h"

namespace vantrel::cli {

namespace {

// Tells the signal watcher that the run is over; it is blocked like the
// others, so only the watcher ever sees it.
constexpr int kWatcherStopSignal = SIGUSR1;

unsigned terminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kDefaultTerminalWidth;
}

std::uint64_t bytesSent(const UpgradeState& state) {
    return std::min<std::uint64_t>(std::uint64_t{state.packetsSent} * kImageBytesPerPacket,
                                   state.imageLength);
}

std::string summaryLine(RunOutcome outcome, const UpgradeState& state, const RunStats& stats,
                        Clock::TimePoint runStart, Clock::TimePoint runEnd) {
    const auto bytes = bytesSent(state);
    std::string name = outcomeName(outcome);
    if (!name.empty())
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    std::string line =
        name + ": " + std::to_string(bytes) + " of " + std::to_string(state.imageLength) +
        " bytes, " + std::to_string(state.packetsSent) + " of " +
        std::to_string(state.totalPackets) + " packets, " + std::to_string(stats.resendsAsked) +
        " resends asked, " + formatDuration(runEnd - runStart);
    // Throughput counts only the write phase: discovery's fixed pauses say
    // nothing about the link.
    const bool wrote = stats.writeStarted > runStart && stats.writeStarted < runEnd;
    if (wrote && bytes > 0) {
        const double seconds = std::chrono::duration<double>(runEnd - stats.writeStarted).count();
        char rate[64];
        std::snprintf(rate, sizeof rate, ", %.0f bytes/s", static_cast<double>(bytes) / seconds);
        line += rate;
    }
    return line;
}

// Turns SIGINT and SIGTERM into a cancel of the run. Every later one is
// absorbed: the run is already winding down and closing its ports, and a
// process killed now would leave a device half way through its update.
class SignalWatcher {
public:
    SignalWatcher(const sigset_t& signals, UpgradeRun& run, TerminalStatus& status)
        : signals_(signals), thread_([this, &run, &status] { watch(run, status); }) {}
    ~SignalWatcher() {
        pthread_kill(thread_.native_handle(), kWatcherStopSignal);
        thread_.join();
    }
    bool interrupted() const { return interrupted_.load(); }

private:
    void watch(UpgradeRun& run, TerminalStatus& status) {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals_, &sig) != 0) continue;
            if (sig == kWatcherStopSignal) return;
            if (!interrupted_.exchange(true)) {
                status.printLine("Interrupted: stopping the run...");
                run.requestCancel();
            } else {
                status.printLine("Still stopping: waiting for the MIDI ports to close.");
            }
        }
    }

    sigset_t signals_;
    std::atomic<bool> interrupted_{false};
    std::thread thread_;
};

}  // namespace

int runFlash(const FlashOptions& options) {
    // Before any thread exists, so that every thread (RtMidi's and JACK's
    // included) inherits the mask and only the watcher receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, kWatcherStopSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of stderr that goes away must not end the process while the
    // device is half written: the write fails and the run goes on.
    signal(SIGPIPE, SIG_IGN);

    SystemClock clock;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    TerminalStatus status(stderr, clock,
                          {terminal && !options.quiet, options.quiet, terminalWidth()});

    UpgradeState state;
    try {
        const LoadResult loaded = loadFirmwareFile(state, status, clock, options.file);
        if (!loaded.accepted) return kExitBadFile;
    } catch (const std::exception& e) {
        printError(e.what());
        return kExitBadFile;
    }
    status.setImageLength(state.imageLength);

    // Opened before any port, so that a trace that cannot be written stops
    // the run before the device has been touched.
    std::ofstream traceFile;
    if (options.trace) {
        traceFile.open(*options.trace, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!traceFile) {
            printError("cannot write trace '" + options.trace->string() +
                       "': " + std::strerror(errno));
            return kExitBadFile;
        }
    }

    int failure = kExitOk;
    auto midi = openMidiBackend(options.api, failure);
    if (!midi) return failure;
    std::optional<TraceBackend> trace;
    if (options.trace) trace.emplace(*midi, traceFile, clock);
    MidiBackend& backend = trace ? static_cast<MidiBackend&>(*trace) : *midi;
    if (!options.quiet) status.printLine("MIDI API: " + backend.name());

    RunSettings settings;
    if (options.stallTimeoutSeconds > 0)
        settings.stallTimeout = std::chrono::duration_cast<Clock::Duration>(
            std::chrono::duration<double>(options.stallTimeoutSeconds));

    MidiPortSet ports(backend, state, status, clock);
    UpgradeRun run(state, ports, status, clock, settings);
    RunOutcome outcome;
    Clock::TimePoint runStart;
    Clock::TimePoint runEnd;
    {
        SignalWatcher watcher(signals, run, status);
        runStart = clock.now();
        outcome = run.onStartUpgrade();
        runEnd = clock.now();
    }
    ports.closeInputs();
    ports.closeOutput();

    status.finish();
    status.printLine(summaryLine(outcome, state, run.stats(), runStart, runEnd));
    if (outcome == RunOutcome::Cancelled)
        status.printLine(
            "The run was cancelled: the device may need to be restarted "
            "(power off and on) before it can be updated again.");
    if (trace) {
        trace->flush();
        if (!trace->ok())
            printError("the trace '" + options.trace->string() +
                       "' is incomplete: some lines were lost");
    }
    return exitCodeFor(outcome);
}

}  // namespace vantrel::cli
