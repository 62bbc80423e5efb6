#pragma once

#include <memory>

#include "midi/backend.h"

namespace vantrel {

// Lets the worker change the MIDI API between runs while the port set and
// its handler stay the same objects. With no backend there are no ports.
class SwitchableBackend final : public MidiBackend {
public:
    bool hasBackend() const { return inner_ != nullptr; }
    // Only between runs: the old backend closes its ports as it goes.
    void replace(std::unique_ptr<MidiBackend> backend) {
        inner_ = std::move(backend);
        if (inner_ && notify_) inner_->setLossNotifier(notify_);
    }

    std::string name() const override { return inner_ ? inner_->name() : "none"; }
    void refresh() override {
        if (inner_) inner_->refresh();
    }
    std::vector<std::string> inputNames() const override {
        return inner_ ? inner_->inputNames() : std::vector<std::string>{};
    }
    std::vector<std::string> outputNames() const override {
        return inner_ ? inner_->outputNames() : std::vector<std::string>{};
    }
    bool openInput(unsigned number, InputHandler handler) override {
        return inner_ && inner_->openInput(number, std::move(handler));
    }
    void closeInput(unsigned number) override {
        if (inner_) inner_->closeInput(number);
    }
    bool openOutput(unsigned number) override { return inner_ && inner_->openOutput(number); }
    void closeOutput() override {
        if (inner_) inner_->closeOutput();
    }
    bool send(std::span<const std::uint8_t> bytes) override {
        return inner_ && inner_->send(bytes);
    }
    std::string lastError() const override {
        return inner_ ? inner_->lastError() : "no MIDI system is in use";
    }
    std::chrono::microseconds roundTripLatency() const override {
        return inner_ ? inner_->roundTripLatency() : std::chrono::microseconds{};
    }
    std::string outputIdentity(unsigned number) const override {
        return inner_ ? inner_->outputIdentity(number) : MidiBackend::outputIdentity(number);
    }
    bool inputGone(unsigned number) const override { return inner_ && inner_->inputGone(number); }
    bool outputGone() const override { return inner_ && inner_->outputGone(); }
    std::string stoppedReason() const override { return inner_ ? inner_->stoppedReason() : ""; }
    bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) override {
        return inner_ && inner_->armReply(input, cases, std::move(sent));
    }
    std::optional<std::size_t> disarmReply() override {
        return inner_ ? inner_->disarmReply() : std::nullopt;
    }
    // Kept for the backends that come later, which are only ever put in
    // while no port is open.
    void setLossNotifier(std::function<void()> notify) override {
        notify_ = std::move(notify);
        if (inner_) inner_->setLossNotifier(notify_);
    }

private:
    std::unique_ptr<MidiBackend> inner_;
    std::function<void()> notify_;
};

}  // namespace vantrel
