#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "engine/system_clock.h"
#include "engine/thread_scheduler.h"
#include "midi/system/midi_system.h"
#include "sim/device_model.h"
#include "sim/sha256.h"

namespace {

using namespace vantrel;

// With --once the program waits this long after the transfer before it
// closes its ports, so that the final NextNote has left the MIDI system and
// the tool is not left waiting for a device that has already gone.
constexpr std::chrono::milliseconds kOnceLinger{300};
// Ends the wait of the main thread when --once is satisfied; blocked in every
// thread, like SIGINT and SIGTERM, so only that wait sees it.
constexpr int kDoneSignal = SIGUSR1;

int fail(const std::string& message) {
    std::fprintf(stderr, "vantrel-devsim: %s\n", message.c_str());
    return 2;
}

std::optional<ModelId> parseModel(const std::optional<std::string>& text,
                                  const std::optional<std::string>& hex) {
    ModelId id{};
    if (hex) {
        std::string digits;
        for (char c : *hex)
            if (c != ' ' && c != ':') digits += c;
        if (digits.size() != 2 * id.size()) return std::nullopt;
        for (std::size_t k = 0; k < id.size(); ++k) {
            const std::string pair = digits.substr(2 * k, 2);
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
                !std::isxdigit(static_cast<unsigned char>(pair[1])))
                return std::nullopt;
            id[k] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
        }
        return id;
    }
    if (!text) return DeviceConfig{}.modelId;
    if (text->size() != id.size()) return std::nullopt;
    for (std::size_t k = 0; k < id.size(); ++k) id[k] = static_cast<std::uint8_t>((*text)[k]);
    return id;
}

// Written next to the target and renamed, so a reader never sees half an image.
bool writeImage(const std::filesystem::path& path, const std::vector<std::uint8_t>& image,
                std::string& error) {
    std::filesystem::path temp = path;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out) {
            error = "cannot write '" + temp.string() + "'";
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot rename '" + temp.string() + "' to '" + path.string() + "': " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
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
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"A simulated Vantrel device on virtual MIDI ports."};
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
    app.add_flag("--once", o.once, "Exit after one transfer completes");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    DeviceConfig config;
    const auto id = parseModel(o.model, o.modelHex);
    if (!id)
        return fail("the model ID must be 5 characters (--model) or 10 hex digits (--model-hex)");
    config.modelId = *id;
    config.firmwareVersion = o.firmwareVersion;
    config.normalAnswers = o.normalAnswers;
    config.rebootDelay = std::chrono::milliseconds(o.rebootMs);
    config.replyDelay = std::chrono::milliseconds(o.replyDelayMs);
    config.resendEvery = o.resendEvery;
    config.silentAfter = o.silentAfter;
    config.garbage = o.garbage;

    // Before any thread, so that RtMidi's threads inherit the mask and the
    // signals reach only the wait at the end of main.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, kDoneSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The event lines must not cost the report when their reader goes away.
    signal(SIGPIPE, SIG_IGN);

    SystemClock clock;
    DeviceModel device(config);
    ThreadScheduler scheduler;
    std::atomic<MidiVirtualDevice*> port{nullptr};
    std::atomic<bool> outFailed{false};
    bool transferDone = false;  // the scheduler thread's own

    // Everything that touches the model runs on the scheduler thread, so the
    // model is used by one thread only and the MIDI thread never waits.
    auto sendLater = [&](Clock::Duration delay, std::vector<std::uint8_t> bytes) {
        scheduler.schedule(delay, [&port, bytes = std::move(bytes)] {
            MidiVirtualDevice* p = port.load();
            if (p == nullptr || !p->send(bytes))
                std::fprintf(stderr, "vantrel-devsim: an answer could not be sent\n");
        });
    };
    auto handle = [&](const std::vector<std::uint8_t>& message) {
        const auto now = clock.now();
        auto replies = device.receive(message, now);
        std::fprintf(stderr, "[%10.3f] %s\n", std::chrono::duration<double>(now).count(),
                     device.lastEvent().c_str());
        Clock::Duration lastReply{};
        for (auto& reply : replies) {
            lastReply = std::max(lastReply, reply.delay);
            sendLater(reply.delay, std::move(reply.bytes));
        }
        const bool complete = device.stats().complete;
        if (complete && !transferDone) {
            if (o.out) {
                std::string error;
                if (writeImage(*o.out, device.image(), error))
                    std::fprintf(stderr, "vantrel-devsim: wrote %zu bytes to %s\n",
                                 device.image().size(), o.out->string().c_str());
                else {
                    outFailed.store(true);
                    std::fprintf(stderr, "vantrel-devsim: %s\n", error.c_str());
                }
            }
            if (o.once)
                scheduler.schedule(lastReply + kOnceLinger, [] { kill(getpid(), kDoneSignal); });
        }
        transferDone = complete;
    };

    std::unique_ptr<MidiVirtualDevice> midi;
    try {
        midi = openVirtualDevice(
            o.api, o.name, [&](std::span<const std::uint8_t> bytes) {
                scheduler.schedule(
                    {}, [&handle, message = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
                        handle(message);
                    });
            });
    } catch (const std::exception& e) {
        scheduler.stop();
        return fail(e.what());
    }
    port.store(midi.get());
    std::fprintf(stderr, "vantrel-devsim: ready on %s: device input %s, output %s\n",
                 midi->apiName().c_str(), midi->inputPortName().c_str(),
                 midi->outputPortName().c_str());

    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }

    // The scheduler goes first: once it has stopped no work touches the ports
    // or the model, and messages still arriving are dropped by schedule().
    scheduler.stop();
    port.store(nullptr);
    midi.reset();

    const auto& stats = device.stats();
    std::printf(
        "{\"packets\":%u,\"resendsAsked\":%u,\"badPackets\":%u,\"complete\":%s,"
        "\"length\":%zu,\"sha256\":\"%s\"}\n",
        stats.packetsAccepted, stats.resendsAsked, stats.badPackets,
        stats.complete ? "true" : "false", device.image().size(),
        Sha256::hex(Sha256::of(device.image())).c_str());
    std::fflush(stdout);
    return outFailed.load() ? 1 : 0;
}
