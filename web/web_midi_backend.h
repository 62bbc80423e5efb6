#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "midi/backend.h"
#include "midi/sysex_joiner.h"

namespace vantrel {

// The ports of the page's MIDI access (navigator.requestMIDIAccess, or the
// simulated one), as a MidiBackend for the port set. The page's JavaScript
// holds the access and carries bytes and port events both ways; everything
// else is here. One per page.
//
// Web MIDI hands each message over as one event (Chromium: whole, SysEx
// included); a SysEx that comes in pieces is put back together here, so the
// engine always gets whole messages. Web MIDI says when a port goes
// (statechange to "disconnected"); that becomes the backend's usual loss report. All calls come on the page's one thread.
class WebMidiBackend final : public MidiBackend {
public:
    WebMidiBackend();
    ~WebMidiBackend() override;
    WebMidiBackend(const WebMidiBackend&) = delete;
    WebMidiBackend& operator=(const WebMidiBackend&) = delete;

    std::string name() const override { return "webmidi"; }
    void refresh() override;
    std::vector<std::string> inputNames() const override { return inputs_; }
    std::vector<std::string> outputNames() const override { return outputs_; }
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override { return lastError_; }
    bool inputGone(unsigned number) const override;
    bool outputGone() const override { return outputGone_; }
    void setLossNotifier(std::function<void()> notify) override { notify_ = std::move(notify); }

    // From the page: a message that arrived on open input `number`.
    static void deliver(unsigned number, std::span<const std::uint8_t> bytes);
    // From the page: an open port has gone (`output` false: input `number`).
    static void portGone(bool output, unsigned number);

private:
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::map<unsigned, InputHandler> handlers_;
    std::map<unsigned, SysexJoiner> joiners_;
    std::map<unsigned, bool> inputGone_;
    bool outputOpen_ = false;
    bool outputGone_ = false;
    std::string lastError_;
    std::function<void()> notify_;
};

}  // namespace vantrel
