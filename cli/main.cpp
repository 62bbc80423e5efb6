#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "midi/system/midi_system.h"

namespace vantrel::cli {

namespace {
// Only the systems this build has.
std::string midiApiHelp() {
    std::string help = std::string("MIDI system: ") + vantrel::kAutoMidiSystem;
    for (const auto& name : vantrel::midiSystemNames()) help += ", " + name;
    return help;
}
}  // namespace

void printError(const std::string& message) {
    std::fprintf(stderr, "vantrel-cli: %s\n", message.c_str());
}

}  // namespace vantrel::cli

int main(int argc, char** argv) {
    using namespace vantrel::cli;

    CLI::App app{"Writes firmware into a USB MIDI device over MIDI SysEx, without a window."};
    app.require_subcommand(1);

    InfoOptions info;
    auto* infoCmd = app.add_subcommand("info", "Check a firmware file and show what it holds");
    infoCmd->add_option("FILE", info.file, "Firmware image (.bin)")->required();
    infoCmd->add_flag("--json", info.json, "One JSON object on one line");

    PackCommandOptions pack;
    auto* packCmd = app.add_subcommand("pack", "Make a firmware file from an image body");
    auto* model = packCmd->add_option("--model", pack.model, "Model ID as 5 characters (ABCDE)");
    auto* modelHex =
        packCmd->add_option("--model-hex", pack.modelHex, "Model ID as 10 hex digits (4142434445)");
    model->excludes(modelHex);
    packCmd->add_option("--version", pack.version, "Version as 3 characters (100 for V1.00)")
        ->required();
    packCmd->add_option("--body", pack.body, "The image body")->required();
    packCmd->add_option("-o,--out", pack.out, "The firmware file to write")->required();
    packCmd->add_flag("--force", pack.force, "Replace OUT if it exists");
    packCmd->add_option("--byte8", pack.byte8, "Trailer byte 8 (not interpreted)")
        ->check(CLI::Range(0, 255));
    packCmd->add_option("--byte9", pack.byte9, "Trailer byte 9 (not interpreted)")
        ->check(CLI::Range(0, 255));

    PortsOptions ports;
    auto* portsCmd = app.add_subcommand("ports", "List the MIDI inputs and outputs");
    portsCmd
        ->add_option("--api", ports.api,
                     midiApiHelp())
        ->capture_default_str();

    FlashOptions flash;
    auto* flashCmd = app.add_subcommand("flash", "Write a firmware file into the device");
    flashCmd->add_option("FILE", flash.file, "Firmware image (.bin)")->required();
    flashCmd
        ->add_option("--api", flash.api,
                     midiApiHelp())
        ->capture_default_str();
    flashCmd
        ->add_option("--stall-timeout", flash.stallTimeoutSeconds,
                     "Give up when the device stops asking for packets this long (seconds)")
        ->check(CLI::Range(0.1, 86400.0));
    flashCmd->add_option("--trace", flash.trace, "Write every MIDI message to FILE as JSON lines");
    flashCmd->add_flag("--quiet", flash.quiet, "No progress bar and no file or device texts");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (*infoCmd) return runInfo(info);
    if (*packCmd) return runPack(pack);
    if (*portsCmd) return runPorts(ports);
    return runFlash(flash);
}
