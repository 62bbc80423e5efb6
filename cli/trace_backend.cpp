#include "cli/trace_backend.h"

#include <utility>

#include "cli/format.h"

namespace vantrel::cli {

namespace {
std::string nameOf(const std::vector<std::string>& names, unsigned number) {
    return number < names.size() ? names[number] : "#" + std::to_string(number);
}
}  // namespace

TraceBackend::TraceBackend(MidiBackend& inner, std::ostream& out, Clock& clock)
    : inner_(inner), out_(out), clock_(clock), start_(clock.now()) {}

bool TraceBackend::ok() const {
    std::lock_guard lock(mutex_);
    return !failed_ && static_cast<bool>(out_);
}

void TraceBackend::refresh() {
    inner_.refresh();
    inputNames_ = inner_.inputNames();
    outputNames_ = inner_.outputNames();
}

bool TraceBackend::openInput(unsigned number, InputHandler handler) {
    // Each input's name is captured by its own handler, so the input thread
    // never reads state that the caller's thread changes.
    return inner_.openInput(
        number, [this, port = nameOf(inputNames_, number), handler = std::move(handler)](
                    unsigned n, std::span<const std::uint8_t> bytes) {
            // Written before the handler runs: the handler may wake a sender,
            // and the answer to a message must not appear before it.
            write("in", port, bytes);
            handler(n, bytes);
        });
}

bool TraceBackend::openOutput(unsigned number) {
    const bool opened = inner_.openOutput(number);
    outputName_ = opened ? nameOf(outputNames_, number) : std::string();
    return opened;
}

void TraceBackend::closeOutput() {
    inner_.closeOutput();
    outputName_.clear();
}

bool TraceBackend::send(std::span<const std::uint8_t> bytes) {
    write("out", outputName_, bytes);
    return inner_.send(bytes);
}

void TraceBackend::write(std::string_view dir, const std::string& port,
                         std::span<const std::uint8_t> bytes) {
    const auto t = clock_.now() - start_;
    std::string line = "{\"t_us\":" + std::to_string(t.count()) + ",\"dir\":\"" + std::string(dir) +
                       "\",\"port\":" + jsonString(port) + ",\"bytes\":\"" + hexBytes(bytes) +
                       "\"}\n";
    std::lock_guard lock(mutex_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out_) failed_ = true;
}

}  // namespace vantrel::cli
