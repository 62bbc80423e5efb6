/*
 * Lists the chosen MIDI system's input and output ports, as numbered lines for people or as a
 * single JSON object for scripts. It also opens the system for the other commands. openMidiBackend
 * turns what opening throws into an exit code in `failure`: an invalid_argument is a bad --api
 * value, and any other exception is a system that did not start.
 */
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
    // The number is the port's position in the list, counted from 0.
    for (std::size_t k = 0; k < names.size(); ++k)
        std::printf("  %2zu  %s\n", k, terminalText(names[k]).c_str());
}

// ["a","b"]: the names in device-number order.
std::string jsonNames(const std::vector<std::string>& names) {
    std::string json = "[";
    // A comma goes before every name but the first, so an empty list gives "[]".
    for (std::size_t k = 0; k < names.size(); ++k) json += (k ? "," : "") + jsonString(names[k]);
    return json + "]";
}
}  // namespace

int runPorts(const PortsOptions& options) {
    int failure = kExitOk;
    // The systems passed over are said on stdout only where it is read by
    // people; a script reading JSON gets the one object.
    auto backend = openMidiBackend(options.api, failure, !options.json);
    if (!backend) return failure;
    backend->refresh();
    if (options.json) {
        std::printf("{\"api\":%s,\"inputs\":%s,\"outputs\":%s}\n",
                    jsonString(backend->name()).c_str(), jsonNames(backend->inputNames()).c_str(),
                    jsonNames(backend->outputNames()).c_str());
        return kExitOk;
    }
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
        // Only the backend is returned; the skip reasons were printed above or dropped.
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
