#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clock.h"
#include "midi/backend.h"

namespace vantrel::cli {

// Records every message that passes a backend, one JSON object per line:
// {"t_us":1234,"dir":"out","port":"name","bytes":"F0 41 ..."}.
// Times count from the decorator's construction. Received messages are
// written on the backend's input thread and sent ones on the caller's, so
// every write happens under one lock.
class TraceBackend final : public MidiBackend {
public:
    TraceBackend(MidiBackend& inner, std::ostream& out, Clock& clock);

    // False once any write to the trace failed.
    bool ok() const;

    std::string name() const override { return inner_.name(); }
    void refresh() override;
    std::vector<std::string> inputNames() const override { return inner_.inputNames(); }
    std::vector<std::string> outputNames() const override { return inner_.outputNames(); }
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override { inner_.closeInput(number); }
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;

private:
    void write(std::string_view dir, const std::string& port, std::span<const std::uint8_t> bytes);

    MidiBackend& inner_;
    std::ostream& out_;
    Clock& clock_;
    Clock::TimePoint start_;

    // Names as of the last refresh, which is what device numbers refer to.
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    std::string outputName_;

    mutable std::mutex mutex_;
    bool failed_ = false;
};

}  // namespace vantrel::cli
