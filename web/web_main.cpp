// What the page's JavaScript calls. The calls that pause (load, start) are
// made with ccall's async option, one at a time; the others return at once
// and may come while one of those is paused.

#include <emscripten.h>

#include <cstdint>
#include <span>
#include <string>

#include "web/web_midi_backend.h"
#include "web/web_scheduler.h"
#include "web/web_session.h"

using vantrel::WebSession;

namespace {

WebSession& session() {
    static WebSession s;
    return s;
}

std::span<const std::uint8_t> bytesAt(const std::uint8_t* p, unsigned size) {
    return {p, size};
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* vantrel_version() {
    return VANTREL_VERSION;
}

EMSCRIPTEN_KEEPALIVE void vantrel_begin() {
    session().begin();
}

EMSCRIPTEN_KEEPALIVE int vantrel_load(const char* name, const std::uint8_t* p, unsigned size) {
    return static_cast<int>(session().load(name, bytesAt(p, size)));
}

EMSCRIPTEN_KEEPALIVE int vantrel_start() {
    return session().start();
}

EMSCRIPTEN_KEEPALIVE void vantrel_cancel() {
    session().cancel();
}

EMSCRIPTEN_KEEPALIVE void vantrel_midi_deliver(unsigned input, const std::uint8_t* p,
                                               unsigned size) {
    vantrel::WebMidiBackend::deliver(input, bytesAt(p, size));
}

EMSCRIPTEN_KEEPALIVE void vantrel_midi_port_gone(int output, unsigned number) {
    vantrel::WebMidiBackend::portGone(output != 0, number);
}

EMSCRIPTEN_KEEPALIVE void vantrel_scheduler_fire(unsigned id) {
    vantrel::WebScheduler::fire(id);
}

EMSCRIPTEN_KEEPALIVE void vantrel_sim_create(unsigned normalAnswers, unsigned rebootMs,
                                             unsigned replyDelayMs) {
    session().createSimulatedDevice(normalAnswers, rebootMs, replyDelayMs);
}

EMSCRIPTEN_KEEPALIVE void vantrel_sim_receive(const std::uint8_t* p, unsigned size) {
    if (auto* sim = session().simulatedDevice()) sim->receive(bytesAt(p, size));
}

// Valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* vantrel_sim_report() {
    static std::string report;
    auto* sim = session().simulatedDevice();
    report = sim ? sim->reportJson() : "null";
    return report.c_str();
}

// The image the simulated device rebuilt; valid until it receives again.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* vantrel_sim_image() {
    auto* sim = session().simulatedDevice();
    return sim ? sim->model().image().data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE unsigned vantrel_sim_image_size() {
    auto* sim = session().simulatedDevice();
    return sim ? static_cast<unsigned>(sim->model().image().size()) : 0;
}

}  // extern "C"
