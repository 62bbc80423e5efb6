/*
 * Implements the MIDI backend by calling the page's JavaScript for port lists, opening, closing
 * and sending, and takes back any error text it returns. The page pushes messages and port losses
 * in through the static deliver and portGone. These reach the most recently constructed backend
 * through a file-level pointer. Each open input has its own handler and SysEx joiner, keyed by
 * port number.
 */
#include "web/web_midi_backend.h"

#include <cstdlib>
#include <utility>

extern "C" {
// web/library_vantrel.js
void vantrel_midi_refresh();
unsigned vantrel_midi_count(int outputs);
char* vantrel_midi_name(int outputs, unsigned n);  // the caller frees it
char* vantrel_midi_error();                        // the caller frees it
int vantrel_midi_open_input(unsigned n);
void vantrel_midi_close_input(unsigned n);
int vantrel_midi_open_output(unsigned n);
void vantrel_midi_close_output();
int vantrel_midi_send(const std::uint8_t* p, unsigned size);
}

namespace vantrel {
namespace {

// Set by each constructor and cleared by that object's destructor; while null, messages and losses
// from the page are dropped.
WebMidiBackend* active = nullptr;

// Copies a string the page allocated and frees it; null becomes empty.
std::string takeString(char* p) {
    std::string s = p ? p : "";
    std::free(p);
    return s;
}

std::vector<std::string> names(bool outputs) {
    std::vector<std::string> list;
    const unsigned n = vantrel_midi_count(outputs ? 1 : 0);
    for (unsigned i = 0; i < n; ++i)
        list.push_back(takeString(vantrel_midi_name(outputs ? 1 : 0, i)));
    return list;
}

}  // namespace

WebMidiBackend::WebMidiBackend() {
    active = this;
}

WebMidiBackend::~WebMidiBackend() {
    // Closes every input still open on the page side before the handlers go.
    for (const auto& [number, handler] : handlers_) vantrel_midi_close_input(number);
    if (active == this) active = nullptr;
}

void WebMidiBackend::refresh() {
    vantrel_midi_refresh();
    inputs_ = names(false);
    outputs_ = names(true);
}

bool WebMidiBackend::openInput(unsigned number, InputHandler handler) {
    // Cleared first, so a reopened port that was lost earlier no longer reports as gone, even when
    // the open fails.
    inputGone_[number] = false;
    if (!vantrel_midi_open_input(number)) {
        lastError_ = takeString(vantrel_midi_error());
        return false;
    }
    handlers_[number] = std::move(handler);
    // A fresh joiner drops any partial SysEx left from an earlier opening.
    joiners_[number] = SysexJoiner{};
    return true;
}

void WebMidiBackend::closeInput(unsigned number) {
    vantrel_midi_close_input(number);
    handlers_.erase(number);
    joiners_.erase(number);
    inputGone_.erase(number);
}

bool WebMidiBackend::openOutput(unsigned number) {
    outputGone_ = false;
    outputOpen_ = vantrel_midi_open_output(number) != 0;
    if (!outputOpen_) lastError_ = takeString(vantrel_midi_error());
    return outputOpen_;
}

void WebMidiBackend::closeOutput() {
    vantrel_midi_close_output();
    outputOpen_ = false;
    outputGone_ = false;
}

bool WebMidiBackend::send(std::span<const std::uint8_t> bytes) {
    if (vantrel_midi_send(bytes.data(), static_cast<unsigned>(bytes.size()))) return true;
    lastError_ = takeString(vantrel_midi_error());
    return false;
}

bool WebMidiBackend::inputGone(unsigned number) const {
    const auto it = inputGone_.find(number);
    return it != inputGone_.end() && it->second;
}

void WebMidiBackend::deliver(unsigned number, std::span<const std::uint8_t> bytes) {
    if (!active) return;
    const auto it = active->handlers_.find(number);
    if (it == active->handlers_.end() || !it->second) return;
    // A browser may hand a long SysEx over in pieces; the engine gets it whole.
    const InputHandler& handler = it->second;
    // The joiner lookup always finds one here, since openInput creates a joiner with every handler
    // and closeInput erases both.
    active->joiners_[number].feed(
        bytes, [&](std::span<const std::uint8_t> message) { handler(number, message); });
}

void WebMidiBackend::portGone(bool output, unsigned number) {
    if (!active) return;
    if (output) {
        // A loss of an output or input that is not open is ignored, so no notice reaches the
        // engine.
        if (!active->outputOpen_) return;
        active->outputGone_ = true;
    } else {
        if (!active->handlers_.count(number)) return;
        active->inputGone_[number] = true;
    }
    if (active->notify_) active->notify_();
}

}  // namespace vantrel
