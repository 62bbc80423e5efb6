#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace vantrel {

// The JACK server's MIDI ports, through one JACK client of ours that holds
// every port this backend opens: inputs "in 0", "in 1", ... (made when first
// needed and reused once closed) and the output "out". Siblings
// (openSibling) share the client, each with an output of its own ("out 2",
// "out 3", ...) and inputs of its own from the same pool, so that many
// devices written at once cost the server one client, not one each.
//
// Device numbers refer to the full port names ("client:port") of the last
// refresh(); an open looks the name up again, so a port that has gone since
// is a failed open. Our own ports are never listed.
//
// Messages cross JACK's process thread through lock-free rings: arrivals go
// to a delivery thread that calls the handlers; send() queues for the next
// cycles. Opens return only once the new connection carries messages. An
// armed reply (armReply) leaves from the process callback itself, in the
// cycle its request arrives in.
//
// An open input or output whose peer port is unregistered or disconnected
// is marked gone on libjack's notification thread, which then calls the
// loss notifier; so does a server that shuts down or stops answering.
class JackBackend final : public MidiBackend {
public:
    // Inputs open at the same time, over a backend and its siblings.
    static constexpr unsigned kMaxInputs = 32;
    // A backend and its siblings at the same time.
    static constexpr unsigned kMaxOutputs = 32;
    // A message we queue leaves at our next cycle; the device's client reads
    // it in that cycle or the next; its answer leaves at its next cycle, and
    // we read that one cycle later: three periods on top of the device's own
    // time to answer.
    static constexpr unsigned kRoundTripPeriods = 3;

    // `clientName` empty means "vantrel-<pid>". Never starts a server. Throws
    // std::runtime_error saying why when no client can be made ("no JACK
    // server running", ...).
    explicit JackBackend(const std::string& clientName = "");
    ~JackBackend() override;
    JackBackend(const JackBackend&) = delete;
    JackBackend& operator=(const JackBackend&) = delete;

    // The name the server gave our client.
    const std::string& clientName() const;
    // Messages lost so far: arrivals that found no room or were too long,
    // and queued messages too long for any port buffer.
    std::uint64_t droppedMessages() const;

    std::string name() const override;
    void refresh() override;
    std::vector<std::string> inputNames() const override;
    std::vector<std::string> outputNames() const override;
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override;
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override;
    std::chrono::microseconds roundTripLatency() const override;
    bool inputGone(unsigned number) const override;
    bool outputGone() const override;
    std::string stoppedReason() const override;
    void setLossNotifier(std::function<void()> notify) override;
    // "jack:<server>:<port>": same-named ports on two servers are two devices.
    std::string outputIdentity(unsigned number) const override;
    bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) override;
    std::optional<std::size_t> disarmReply() override;
    // Throws std::runtime_error when the client has no room for one more
    // output, or the server will not make its port.
    std::unique_ptr<MidiBackend> openSibling() override;

private:
    struct Host;
    struct Impl;
    explicit JackBackend(std::shared_ptr<Host> host);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
