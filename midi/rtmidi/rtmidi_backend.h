#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

// The machine's MIDI ports through one of RtMidi's APIs: the ALSA sequencer,
// CoreMIDI or WinMM.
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
// stops RtMidi's own input thread.
class RtMidiBackend final : public MidiBackend {
public:
    // `api` is one of compiledApis() ("core" may also be called "coremidi").
    // Throws std::invalid_argument for any other name, the message listing
    // what is offered, and std::runtime_error, the message saying why, when
    // the API cannot start here.
    explicit RtMidiBackend(const std::string& api);
    ~RtMidiBackend() override;
    RtMidiBackend(const RtMidiBackend&) = delete;
    RtMidiBackend& operator=(const RtMidiBackend&) = delete;

    // The APIs this build of RtMidi offers here, in RtMidi's order of
    // preference. Never "jack": JACK has a backend of its own.
    static std::vector<std::string> compiledApis();

    // The MIDI client name of this process's ports ("vantrel-<pid>" under ALSA).
    const std::string& clientName() const;

    std::string name() const override;
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    // ALSA: the port's sequencer address, which every program on the
    // machine sees the same; elsewhere the default.
    std::string outputIdentity(unsigned number) const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
