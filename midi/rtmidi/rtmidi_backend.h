#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

// The machine's MIDI ports through RtMidi.
//
// Device numbers refer to the names of the last refresh(); an open looks the
// name up again, so ports that come or go in between cannot shift the
// numbering, and one that has gone is a failed open. This process's own ports
// (named after clientName()) are never listed, so the tool never probes itself.
//
// closeInput() guarantee: each open input has its own RtMidiIn whose callback
// takes a per-input lock and checks a closed flag before calling the handler;
// closeInput() sets that flag under the same lock, so once it returns no
// handler is running or will run. Only then is the RtMidiIn destroyed, which
// stops RtMidi's own input thread (ALSA) or closes the client (JACK).
class RtMidiBackend final : public MidiBackend {
public:
    // `api` is "auto" or an RtMidi API name ("alsa", "jack", "core" or
    // "coremidi", "winmm").
    // "auto" tries every compiled API and takes the first with ports, else the
    // first that starts. Throws std::invalid_argument for a name that is not
    // compiled in, std::runtime_error when no API can start.
    explicit RtMidiBackend(const std::string& api = "auto");
    ~RtMidiBackend() override;
    RtMidiBackend(const RtMidiBackend&) = delete;
    RtMidiBackend& operator=(const RtMidiBackend&) = delete;

    // The API names this build of RtMidi supports, in RtMidi's order of preference.
    static std::vector<std::string> compiledApis();

    // The MIDI client name of this process's ports ("vantrel-<pid>").
    const std::string& clientName() const;

    std::string name() const override;
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A MIDI device made of two virtual ports, for a simulator that others reach
// like real hardware. Its input is the client "<name>-in" with the port "in",
// its output the client "<name>-out" with the port "out": under JACK the tool
// sees them as "<name>-in:in" and "<name>-out:out", under ALSA as
// "<name>-in:in C:P" and "<name>-out:out C:P" (C:P the sequencer address).
// Not available with WinMM, which has no virtual ports.
class RtMidiVirtualDevice {
public:
    // Runs on RtMidi's input thread, once per message, whole SysEx included.
    using Receiver = std::function<void(std::span<const std::uint8_t> bytes)>;

    // `api` as for RtMidiBackend ("auto" takes the first API that starts).
    // Throws std::invalid_argument or std::runtime_error when the ports cannot
    // be made.
    RtMidiVirtualDevice(const std::string& api, const std::string& name, Receiver receiver);
    ~RtMidiVirtualDevice();
    RtMidiVirtualDevice(const RtMidiVirtualDevice&) = delete;
    RtMidiVirtualDevice& operator=(const RtMidiVirtualDevice&) = delete;

    std::string apiName() const;
    std::string inputClient() const;   // "<name>-in"
    std::string outputClient() const;  // "<name>-out"

    // False when the message could not be sent. Callable from any thread.
    bool send(std::span<const std::uint8_t> bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
