#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/console.h"
#include "engine/system_clock.h"
#include "engine/thread_scheduler.h"
#include "engine/upgrade.h"
#include "image/firmware.h"
#include "image/output_file.h"
#include "image/sha256.h"
#include "image/user_input.h"
#include "midi/system/midi_system.h"
#include "sim/device_model.h"

namespace {

using namespace vantrel;

// With --once the program waits this long after the transfer before it
// closes its ports, so that the final NextNote has left the MIDI system and
// the tool is not left waiting for a device that has already gone.
constexpr std::chrono::milliseconds kOnceLinger{300};

// The exit status when the MIDI system stops under the device (a JACK
// server that shuts down): the ports are gone, and so is the device.
constexpr int kExitMidiStopped = 3;

int fail(const std::string& message) {
    std::fprintf(stderr, "vantrel-devsim: %s\n", message.c_str());
    return 2;
}

std::optional<ModelId> parseModel(const std::optional<std::string>& text,
                                  const std::optional<std::string>& hex, std::string& why) {
    if (hex) return parseModelIdHex(*hex, why);
    if (text) return parseModelIdChars(*text, why);
    return DeviceConfig{}.modelId;
}

// Written beside the target and renamed, so a reader never sees half an
// image; only a regular file is ever replaced.
bool writeImage(const std::filesystem::path& path, const std::vector<std::uint8_t>& image,
                std::string& error) {
    try {
        checkOutputTarget(path, true, {});
        AtomicFile file(path);
        file.stream().write(reinterpret_cast<const char*>(image.data()),
                            static_cast<std::streamsize>(image.size()));
        file.commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

struct Options {
    std::string name = "vantrel-devsim";
    std::string api = "auto";
    std::optional<std::string> model;
    std::optional<std::string> modelHex;
    std::uint32_t firmwareVersion = DeviceConfig{}.firmwareVersion;
    unsigned normalAnswers = 0;
    unsigned rebootMs = 0;
    unsigned replyDelayMs = 0;
    unsigned resendEvery = 0;
    std::optional<unsigned> silentAfter;
    bool garbage = false;
    std::optional<std::filesystem::path> out;
    bool once = false;
    unsigned count = 1;
    std::optional<unsigned> restartAfterMs;
    std::optional<std::string> restartVersion;
    std::optional<std::filesystem::path> firmware;
    bool oneClient = false;
    bool sameCycle = false;
    bool clientPerPort = false;
};

// The version value of "102", "1.02" or "V1.02"; none after a message in `why`.
std::optional<std::uint32_t> parseVersionValue(const std::string& text, std::string& why) {
    const auto chars = parseVersionText(text, why);
    if (!chars) return std::nullopt;
    const auto value = fileVersionValue(*chars);
    if (!value) why = "version '" + text + "' is not three digits";
    return value;
}

// The version a device updated with this firmware file runs.
std::optional<std::uint32_t> versionOfFile(const std::filesystem::path& path, std::string& why) {
    try {
        const LoadResult loaded = loadFirmwareFile(path);
        if (!loaded.accepted) {
            why = "--firmware '" + path.string() + "': " + refusalText(loaded.reason);
            return std::nullopt;
        }
        const auto value = fileVersionValue(loaded.trailer.fileVersion);
        if (!value) why = "--firmware '" + path.string() + "': its version is not three digits";
        return value;
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
}

// More simulated devices in one process than this is no test of anything
// but the MIDI system's limits.
constexpr unsigned kMaxCount = 64;

// One simulated device of the process, on ports of its own.
struct SimDevice {
    explicit SimDevice(const DeviceConfig& config) : model(config) {}
    std::string name;
    std::optional<std::filesystem::path> out;
    // Used on the scheduler thread only; with --same-cycle on the MIDI
    // system's real-time thread only, under modelMutex (never waited for
    // there), until the report takes it.
    DeviceModel model;
    std::mutex modelMutex;
    std::unique_ptr<MidiVirtualDevice> midi;
    std::atomic<MidiVirtualDevice*> port{nullptr};
    bool transferDone = false;  // the scheduler thread's own
};

// "got.bin" as "got-2.bin": the second device's image.
std::filesystem::path numberedPath(const std::filesystem::path& path, unsigned number) {
    std::filesystem::path numbered = path.parent_path();
    numbered /= path.stem().string() + "-" + std::to_string(number) + path.extension().string();
    return numbered;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"A simulated Vantrel device on virtual MIDI ports."};
    app.set_version_flag("--version", std::string("vantrel-devsim ") + VANTREL_VERSION);
    app.add_option("--name", o.name, "Name of the virtual ports")->capture_default_str();
    app.add_option("--api", o.api, "MIDI API: auto, jack, alsa, core")->capture_default_str();
    auto* model = app.add_option("--model", o.model, "Model ID as 5 characters (default ABCDE)");
    auto* modelHex = app.add_option("--model-hex", o.modelHex, "Model ID as 10 hex digits");
    model->excludes(modelHex);
    app.add_option("--firmware-version", o.firmwareVersion,
                   "Version value in probe replies (101 shows as 1.01; 100 shows nothing)")
        ->check(CLI::Range(0, 127 * 128 + 127))
        ->capture_default_str();
    app.add_option("--normal-answers", o.normalAnswers,
                   "Probes answered in normal mode before update mode");
    app.add_option("--reboot-ms", o.rebootMs, "Silence after the last normal-mode answer (ms)");
    app.add_option("--reply-delay-ms", o.replyDelayMs, "Delay before every answer (ms)");
    app.add_option("--resend-every", o.resendEvery, "Ask for every Nth packet again (0: never)");
    app.add_option("--silent-after", o.silentAfter, "Stop pacing after this many packets");
    app.add_flag("--garbage", o.garbage, "Send unrelated messages between answers");
    app.add_option("--out", o.out, "Write the rebuilt image here when a transfer completes");
    app.add_flag("--once", o.once, "Exit after one transfer completes (on every device)");
    app.add_option("--restart-after-ms", o.restartAfterMs,
                   "After a complete transfer, go silent this long (switched off and on), then "
                   "answer Probes in normal mode with the new version");
    app.add_option("--restart-version", o.restartVersion,
                   "The version it comes back with (102, 1.02 or V1.02), as after a failed "
                   "update: by default the --firmware file's, else its own");
    app.add_option("--firmware", o.firmware,
                   "The firmware file it is being written: after its restart it reports that "
                   "file's version");
    app.add_option("--count", o.count,
                   "Simulated devices, each on ports of its own named NAME-1, NAME-2, ...; with "
                   "more than one, --out FILE becomes FILE-1, FILE-2, ... and the report one "
                   "line per device")
        ->check(CLI::Range(1u, kMaxCount))
        ->capture_default_str();
    // For benchmarks of many devices: the devices' own clients then cost the
    // server nothing more than one device does.
    app.add_flag("--one-client", o.oneClient,
                 "With --count, every device on the first's MIDI client where the system has "
                 "clients (JACK): ports NAME-1:in and NAME-1:out, then NAME-1:NAME-2 in, ...");
    // For benchmarks: a device that answers within the period, as hardware
    // behind the server's own MIDI driver does, against the default one that
    // answers in the next cycle, as a program on the server does.
    auto* sameCycle = app.add_flag("--same-cycle", o.sameCycle,
                 "Answer in the cycle a message arrives in, as hardware behind the server's MIDI "
                 "driver does, not in the next (JACK only; for benchmarks)");
    auto* clientPerPort = app.add_flag("--client-per-port", o.clientPerPort,
                 "Put the output on a MIDI client of its own, NAME-out, where the system has "
                 "clients (JACK), as a program whose MIDI library opens a client per port "
                 "(RtMidi, python-rtmidi) has it");
    sameCycle->excludes(clientPerPort);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    DeviceConfig config;
    std::string why;
    const auto id = parseModel(o.model, o.modelHex, why);
    if (!id) return fail(why);
    config.modelId = *id;
    config.firmwareVersion = o.firmwareVersion;
    config.normalAnswers = o.normalAnswers;
    config.rebootDelay = std::chrono::milliseconds(o.rebootMs);
    config.replyDelay = std::chrono::milliseconds(o.replyDelayMs);
    config.resendEvery = o.resendEvery;
    config.silentAfter = o.silentAfter;
    config.garbage = o.garbage;
    if (o.restartAfterMs) {
        config.restartAfter = std::chrono::milliseconds(*o.restartAfterMs);
        if (o.restartVersion) {
            config.restartVersion = parseVersionValue(*o.restartVersion, why);
            if (!config.restartVersion) return fail(why);
        } else if (o.firmware) {
            config.restartVersion = versionOfFile(*o.firmware, why);
            if (!config.restartVersion) return fail(why);
        }
    } else if (o.restartVersion || o.firmware) {
        return fail("--restart-version and --firmware need --restart-after-ms");
    }

    // Before any thread, so that Ctrl-C, SIGTERM and SIGHUP reach only the wait at
    // the end of main; the event lines must not cost the report when their
    // reader goes away.
    Interrupts interrupts;

    SystemClock clock;
    ThreadScheduler scheduler;
    std::atomic<bool> outFailed{false};
    const bool several = o.count > 1;
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (unsigned k = 1; k <= o.count; ++k) {
        auto device = std::make_unique<SimDevice>(config);
        device->name = several ? o.name + "-" + std::to_string(k) : o.name;
        if (o.out) device->out = several ? numberedPath(*o.out, k) : *o.out;
        devices.push_back(std::move(device));
    }
    unsigned transfersDone = 0;  // the scheduler thread's own
    std::atomic<bool> onceDone{false};

    // Everything that touches a model runs on the scheduler thread, so each
    // model is used by one thread only and the MIDI threads never wait.
    auto sendLater = [&](SimDevice& device, Clock::Duration delay,
                         std::vector<std::uint8_t> bytes) {
        scheduler.schedule(delay, [&device, bytes = std::move(bytes)] {
            MidiVirtualDevice* p = device.port.load();
            if (p == nullptr || !p->send(bytes))
                std::fprintf(stderr, "vantrel-devsim: %s: an answer could not be sent\n",
                             device.name.c_str());
        });
    };
    // What became of one message, told on the scheduler thread: its log
    // line, and the end of a transfer. `image` is the device's image when
    // `complete`.
    auto heard = [&](SimDevice& device, Clock::TimePoint now, const std::string& event,
                     Clock::Duration lastReply, bool complete,
                     const std::vector<std::uint8_t>& image) {
        if (several)
            std::fprintf(stderr, "[%10.3f] %s: %s\n", std::chrono::duration<double>(now).count(),
                         device.name.c_str(), event.c_str());
        else
            std::fprintf(stderr, "[%10.3f] %s\n", std::chrono::duration<double>(now).count(),
                         event.c_str());
        if (complete && !device.transferDone) {
            if (device.out) {
                std::string error;
                if (writeImage(*device.out, image, error))
                    std::fprintf(stderr, "vantrel-devsim: wrote %zu bytes to %s\n", image.size(),
                                 device.out->string().c_str());
                else {
                    outFailed.store(true);
                    std::fprintf(stderr, "vantrel-devsim: %s\n", error.c_str());
                }
            }
            // --once: when every device has taken one image.
            if (o.once && ++transfersDone == devices.size())
                scheduler.schedule(lastReply + kOnceLinger, [&interrupts, &onceDone] {
                    onceDone.store(true);
                    interrupts.wake();
                });
        }
        device.transferDone = complete;
    };
    auto handle = [&](SimDevice& device, const std::vector<std::uint8_t>& message) {
        // Only a message heard before --same-cycle took over can meet one
        // answered in the cycle here.
        std::lock_guard lock(device.modelMutex);
        const auto now = clock.now();
        auto replies = device.model.receive(message, now);
        Clock::Duration lastReply{};
        for (auto& reply : replies) {
            lastReply = std::max(lastReply, reply.delay);
            sendLater(device, reply.delay, std::move(reply.bytes));
        }
        const bool complete = device.model.stats().complete;
        heard(device, now, device.model.lastEvent(), lastReply, complete, device.model.image());
    };
    // --same-cycle: the model answers on the MIDI system's real-time thread,
    // which is then the only one to use it until the report; what is said
    // and written about it goes to the scheduler thread as copies.
    auto answerNow = [&](SimDevice& device, std::span<const std::uint8_t> message) {
        std::vector<std::vector<std::uint8_t>> now;
        std::unique_lock lock(device.modelMutex, std::try_to_lock);
        if (!lock) return now;  // the report has the model: the device has gone quiet
        const auto at = clock.now();
        auto replies = device.model.receive(message, at);
        Clock::Duration lastReply{};
        for (auto& reply : replies) {
            lastReply = std::max(lastReply, reply.delay);
            if (reply.delay == Clock::Duration{})
                now.push_back(std::move(reply.bytes));
            else
                sendLater(device, reply.delay, std::move(reply.bytes));
        }
        const bool complete = device.model.stats().complete;
        scheduler.schedule({}, [&heard, &device, at, lastReply, complete,
                                event = device.model.lastEvent(),
                                image = complete ? device.model.image()
                                                 : std::vector<std::uint8_t>{}] {
            heard(device, at, event, lastReply, complete, image);
        });
        return now;
    };

    for (auto& owned : devices) {
        SimDevice& device = *owned;
        try {
            MidiVirtualDevice::Receiver receiver =
                [&handle, &scheduler, &device](std::span<const std::uint8_t> bytes) {
                    scheduler.schedule(
                        {}, [&handle, &device,
                             message = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
                            handle(device, message);
                        });
                };
            if (o.oneClient && &device != devices.front().get())
                device.midi = devices.front()->midi->openSibling(device.name, receiver);
            if (!device.midi)
                device.midi = openVirtualDevice(o.api, device.name, receiver, o.clientPerPort);
            if (o.sameCycle &&
                !device.midi->answerInCycle([&answerNow, &device](std::span<const std::uint8_t> m) {
                    return answerNow(device, m);
                }))
                throw std::runtime_error("--same-cycle needs a MIDI system with cycles (jack), not " +
                                         device.midi->apiName());
        } catch (const std::exception& e) {
            scheduler.stop();
            for (auto& d : devices) d->port.store(nullptr);
            return fail(e.what());
        }
        device.port.store(device.midi.get());
        // A MIDI system that stops takes the ports with it: the device ends.
        device.midi->setStopNotifier([&interrupts] { interrupts.wake(); });
        if (several)
            std::fprintf(stderr, "vantrel-devsim: %s on %s: device input %s, output %s\n",
                         device.name.c_str(), device.midi->apiName().c_str(),
                         device.midi->inputPortName().c_str(),
                         device.midi->outputPortName().c_str());
    }
    const MidiVirtualDevice& first = *devices.front()->midi;
    if (several)
        std::fprintf(stderr, "vantrel-devsim: ready: %u devices on %s\n", o.count,
                     first.apiName().c_str());
    else
        std::fprintf(stderr, "vantrel-devsim: ready on %s: device input %s, output %s\n",
                     first.apiName().c_str(), first.inputPortName().c_str(),
                     first.outputPortName().c_str());

    auto stoppedReason = [&devices] {
        for (const auto& device : devices)
            if (std::string why = device->midi->stoppedReason(); !why.empty()) return why;
        return std::string();
    };
    std::string stopped = stoppedReason();
    while (stopped.empty() && !onceDone.load() && interrupts.wait() == Interrupts::Event::Woken)
        stopped = stoppedReason();

    // The scheduler goes first: once it has stopped no work touches the ports
    // or the models, and messages still arriving are dropped by schedule().
    scheduler.stop();
    for (auto& device : devices) device->port.store(nullptr);

    // The report before the ports close: closing many of them on a busy
    // MIDI system can take seconds, and whoever reads the report may not
    // wait that long.
    // A device answering in the cycle lets go of its model for good.
    std::vector<std::unique_lock<std::mutex>> quiet;
    for (auto& device : devices) quiet.emplace_back(device->modelMutex);
    for (const auto& device : devices) {
        const auto& stats = device->model.stats();
        const std::string named = several ? "\"device\":\"" + device->name + "\"," : "";
        std::printf(
            "{%s\"packets\":%u,\"resendsAsked\":%u,\"badPackets\":%u,\"complete\":%s,"
            "\"length\":%zu,\"sha256\":\"%s\"}\n",
            named.c_str(), stats.packetsAccepted, stats.resendsAsked, stats.badPackets,
            stats.complete ? "true" : "false", device->model.image().size(),
            Sha256::hex(Sha256::of(device->model.image())).c_str());
    }
    std::fflush(stdout);

    for (auto& device : devices) device->midi.reset();
    if (!stopped.empty()) {
        std::fprintf(stderr, "vantrel-devsim: %s; the simulated device%s ended with it\n",
                     stopped.c_str(), several ? "s" : "");
        return kExitMidiStopped;
    }
    return outFailed.load() ? 1 : 0;
}
