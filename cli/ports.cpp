#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/midi_api.h"
#include "midi/system/midi_system.h"

namespace vantrel::cli {

namespace {
void printPorts(const char* title, const std::vector<std::string>& names) {
    std::printf("%s:\n", title);
    if (names.empty()) std::printf("  (none)\n");
    for (std::size_t k = 0; k < names.size(); ++k)
        std::printf("  %2zu  %s\n", k, terminalText(names[k]).c_str());
}
}  // namespace

int runPorts(const PortsOptions& options) {
    int failure = kExitOk;
    auto backend = openMidiBackend(options.api, failure, true);
    if (!backend) return failure;
    backend->refresh();
    std::printf("MIDI API: %s\n", backend->name().c_str());
    printPorts("MIDI inputs", backend->inputNames());
    printPorts("MIDI outputs", backend->outputNames());
    return kExitOk;
}

std::unique_ptr<MidiBackend> openMidiBackend(const std::string& api, int& failure, bool verbose) {
    try {
        OpenedMidiSystem opened = openMidiSystem(api);
        if (verbose)
            for (const auto& why : opened.skipped) std::printf("(not used: %s)\n", why.c_str());
        return std::move(opened.backend);
    } catch (const std::invalid_argument& e) {
        printError(e.what());
        failure = kExitBadFile;
    } catch (const std::exception& e) {
        printError(std::string("cannot start MIDI: ") + e.what());
        failure = kExitFailed;
    }
    return nullptr;
}

}  // namespace vantrel::cli
