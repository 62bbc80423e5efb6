#pragma once

#include <optional>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

// One device's view of a MIDI system: only the output it listens on and the
// input it answers on, each as device number 0, found again by name at every
// refresh. An ordinary run over this view probes, writes and listens to that
// one device however many ports the machine has, and a device that has gone
// for a moment (rebooting into update mode) shows as no ports until it is back.
class PinnedBackend final : public MidiBackend {
public:
    PinnedBackend(MidiBackend& inner, std::string output, std::string input);
    ~PinnedBackend() override;
    PinnedBackend(const PinnedBackend&) = delete;
    PinnedBackend& operator=(const PinnedBackend&) = delete;

    std::string name() const override { return inner_.name(); }
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override;
    std::chrono::microseconds roundTripLatency() const override {
        return inner_.roundTripLatency();
    }
    std::string outputIdentity(unsigned number) const override {
        return number == 0 && outputNumber_ ? inner_.outputIdentity(*outputNumber_)
                                            : MidiBackend::outputIdentity(number);
    }
    bool inputGone(unsigned number) const override {
        return number == 0 && openInput_ && inner_.inputGone(*openInput_);
    }
    bool outputGone() const override { return outputOpen_ && inner_.outputGone(); }
    std::string stoppedReason() const override { return inner_.stoppedReason(); }
    void setLossNotifier(std::function<void()> notify) override {
        inner_.setLossNotifier(std::move(notify));
    }
    bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) override {
        return input == 0 && openInput_ && inner_.armReply(*openInput_, cases, std::move(sent));
    }
    std::optional<std::size_t> disarmReply() override { return inner_.disarmReply(); }

private:
    MidiBackend& inner_;
    const std::string output_;
    const std::string input_;
    // The inner numbers as of the last refresh, and of what is open now.
    std::optional<unsigned> outputNumber_;
    std::optional<unsigned> inputNumber_;
    std::optional<unsigned> openInput_;
    bool outputOpen_ = false;
    std::string lastError_;  // ours; the inner one's when empty
};

}  // namespace vantrel
