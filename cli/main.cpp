/*
 * Parses the command line with CLI11 and hands the one chosen subcommand to its run function:
 * info, pack, ports, flash, devices or station. Each subcommand fills its own options struct;
 * flash and station use separate FlashOptions instances. Ranges, exclusions and dependencies
 * between options are checked by the parser, so the run functions only see values within the
 * limits set here. Parse errors become one line on stderr and kExitBadFile, while help and version
 * requests leave through app.exit.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/plain_help.h"
#include "engine/upgrade.h"
#include "midi/output_lock.h"
#include "midi/system/midi_system.h"

namespace vantrel::cli {

// Converts command-line seconds to the clock's duration; duration_cast truncates toward zero, so
// any fraction below one tick is dropped.
Clock::Duration waitDuration(double seconds) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

// Shared by every command, so each error line on stderr carries the same program prefix.
void printError(const std::string& message) {
    std::fprintf(stderr, "vantrel-cli: %s\n", message.c_str());
}

namespace {

// Only the systems this build has.
std::string midiApiHelp() {
    // The automatic choice comes first, followed by each name midiSystemNames() returns.
    std::string help = std::string("MIDI system: ") + kAutoMidiSystem;
    for (const auto& name : midiSystemNames()) help += ", " + name;
    return help;
}

// The longest stall time-out anyone could mean: a day.
constexpr double kMaxStallTimeoutSeconds = 86400.0;
// The shortest stall time-out accepted: a tenth of a second.
constexpr double kMinStallTimeoutSeconds = 0.1;
// How long a device may take to be switched off and on: from a second to a day.
constexpr double kMinVerifyTimeoutSeconds = 1.0;
constexpr double kMaxVerifyTimeoutSeconds = 86400.0;
// The longest wait for a device anyone could mean: a day.
constexpr double kMaxWaitSeconds = 86400.0;
// More resends in a row than anyone could mean; at least one must be allowed.
constexpr unsigned kMaxMaxResends = 1'000'000;

}  // namespace

}  // namespace vantrel::cli

int main(int argc, char** argv) {
    using namespace vantrel;
    using namespace vantrel::cli;

    CLI::App app{"Writes firmware into a USB MIDI device over MIDI SysEx, without a window."};
    app.set_version_flag("--version", std::string("vantrel-cli ") + VANTREL_VERSION);
    // Zero or one subcommand; with none, the help is printed further down.
    app.require_subcommand(0, 1);
    // "/tmp/fw.bin" is a file, not an option, on every platform.
    app.allow_windows_style_options(false);

    InfoOptions info;
    auto* infoCmd = app.add_subcommand("info", "Check firmware files and show what each holds");
    infoCmd->add_option("FILE", info.files, "Firmware images (.bin)")->required();
    infoCmd->add_flag("--json", info.json, "One JSON object per file, one per line");

    PackCommandOptions pack;
    auto* packCmd = app.add_subcommand("pack", "Make a firmware file from an image body");
    auto* model = packCmd->add_option("--model", pack.model, "Model ID as 5 characters (ABCDE)");
    auto* modelHex =
        packCmd->add_option("--model-hex", pack.modelHex, "Model ID as 10 hex digits (4142434445)");
    // --model and --model-hex give the same Model ID two ways, so at most one of them is accepted.
    model->excludes(modelHex);
    packCmd
        ->add_option("--version", pack.version,
                     "Version as 3 characters (100), or as shown (1.00 or V1.00)")
        ->required();
    packCmd->add_option("--body", pack.body, "The image body")->required();
    packCmd->add_option("-o,--out", pack.out, "The firmware file to write")->required();
    packCmd->add_flag("--force", pack.force, "Replace OUT if it is an existing regular file");
    // CLI::Range(0, 255) keeps each trailer byte within one byte; capture_default_str shows the
    // default in the help.
    packCmd->add_option("--byte8", pack.byte8, "Trailer byte 8 (not interpreted)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    packCmd->add_option("--byte9", pack.byte9, "Trailer byte 9 (not interpreted)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();

    PortsOptions ports;
    auto* portsCmd = app.add_subcommand("ports", "List the MIDI inputs and outputs");
    // capture_default_str puts the default system name into the help text.
    portsCmd->add_option("--api", ports.api, midiApiHelp())->capture_default_str();
    portsCmd->add_flag("--json", ports.json,
                       "One JSON object on one line: the MIDI API, its inputs and outputs");

    FlashOptions flash;
    auto* flashCmd = app.add_subcommand("flash", "Write a firmware file into the device");
    flashCmd->add_option("FILE", flash.file, "Firmware image (.bin)")->required();
    flashCmd->add_option("--api", flash.api, midiApiHelp())->capture_default_str();
    // The range is inclusive: 0.1 is accepted, while 0.05 is a parse error that exits with
    // kExitBadFile.
    flashCmd
        ->add_option("--stall-timeout", flash.stallTimeoutSeconds,
                     "Give up when the device asks for no new packet this long (seconds)")
        ->check(CLI::Range(kMinStallTimeoutSeconds, kMaxStallTimeoutSeconds))
        ->capture_default_str();
    // The lower bound of 1 makes sure at least one resend is always allowed.
    flashCmd
        ->add_option("--max-resends", flash.maxResends,
                     "Give up when the device asks for the same packet again more than N times in "
                     "a row")
        ->check(CLI::Range(1u, kMaxMaxResends))
        ->capture_default_str();
    flashCmd->add_flag("--skip-same", flash.skipSame,
                       "Leave a device that already runs the file's version alone (exit 0)");
    flashCmd->add_flag("--no-downgrade", flash.noDowngrade,
                       "Leave a device that runs a newer version than the file alone (exit 7)");
    flashCmd->add_option("--trace", flash.trace,
                         "Write every MIDI message to FILE as JSON lines (a new or regular file)");
    flashCmd->add_flag("--quiet", flash.quiet, "No progress bar and no file or device texts");
    // allow_extra_args(false) makes each --port take a single value, so several ports need the
    // option repeated and a following word is not swallowed as a port.
    auto* port = flashCmd
                     ->add_option("--port", flash.ports,
                                  "Only the output of this name, or the one whose name contains "
                                  "it; give it several times "
                                  "to write several devices at once")
                     ->allow_extra_args(false);
    auto* all = flashCmd->add_flag(
        "--all", flash.all, "Every output whose device answers for the file's model, all at once");
    // --port and --all both choose the outputs, so giving both is a parse error.
    port->excludes(all);
    flashCmd->add_option("--report", flash.report,
                         "Write a JSON summary of every device to FILE (a new or regular file)");
    // The help names SystemOutputLock's default directory, so it shows the directory this platform
    // uses.
    flashCmd->add_flag("--ignore-lock", flash.ignoreLock,
                       "Write even to an output whose lock another program holds (one that hangs, "
                       "or a lock file that is not Vantrel's); locks are in " +
                           SystemOutputLock::defaultDirectory().string());
    auto* verify = flashCmd->add_flag(
        "--verify", flash.verify,
        "After the update, wait for the device to be switched off and on and check that it "
        "reports the file's version (exit 8 when it does not)");
    // needs(verify) turns a --verify-timeout given without --verify into a parse error instead of
    // a value that is silently ignored.
    flashCmd
        ->add_option("--verify-timeout", flash.verifyTimeoutSeconds,
                     "How long --verify waits for the device to answer again (seconds)")
        ->check(CLI::Range(kMinVerifyTimeoutSeconds, kMaxVerifyTimeoutSeconds))
        ->capture_default_str()
        ->needs(verify);
    // No default is captured: the option may be left out, and 0 is an accepted wait.
    flashCmd
        ->add_option("--wait", flash.waitSeconds,
                     "Wait up to SECONDS for the device (with --port: its outputs, then their "
                     "devices) to appear before the flash starts")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));

    // station parses into its own FlashOptions, with fewer options than flash: no --trace, --all
    // or --wait.
    FlashOptions station;
    auto* stationCmd = app.add_subcommand(
        "station",
        "Keep running and write every device of the file's model as it appears, several at once "
        "(a factory line); Ctrl-C or SIGTERM ends it with a summary");
    stationCmd->add_option("FILE", station.file, "Firmware image (.bin)")->required();
    stationCmd->add_option("--api", station.api, midiApiHelp())->capture_default_str();
    stationCmd
        ->add_option("--port", station.ports,
                     "Only the output of this name, or the one whose name contains it; give it "
                     "several times")
        ->allow_extra_args(false);
    stationCmd
        ->add_option("--stall-timeout", station.stallTimeoutSeconds,
                     "Give up on a device that asks for no new packet this long (seconds)")
        ->check(CLI::Range(kMinStallTimeoutSeconds, kMaxStallTimeoutSeconds))
        ->capture_default_str();
    stationCmd
        ->add_option("--max-resends", station.maxResends,
                     "Give up on a device that asks for the same packet again more than N times "
                     "in a row")
        ->check(CLI::Range(1u, kMaxMaxResends))
        ->capture_default_str();
    stationCmd->add_flag("--skip-same", station.skipSame,
                         "Leave a device that already runs the file's version alone");
    stationCmd->add_flag("--no-downgrade", station.noDowngrade,
                         "Leave a device that runs a newer version than the file alone");
    // Unlike flash's --report, this file is appended to, one line per device as each run ends.
    stationCmd->add_option("--report", station.report,
                           "Append one JSON line per device to FILE, as each ends");
    stationCmd->add_flag("--ignore-lock", station.ignoreLock,
                         "Write even to an output whose lock another program holds");
    auto* stationVerify = stationCmd->add_flag(
        "--verify", station.verify,
        "After each update, wait for the device to be switched off and on and check its version");
    stationCmd
        ->add_option("--verify-timeout", station.verifyTimeoutSeconds,
                     "How long --verify waits for a device to answer again (seconds)")
        ->check(CLI::Range(kMinVerifyTimeoutSeconds, kMaxVerifyTimeoutSeconds))
        ->capture_default_str()
        ->needs(stationVerify);
    stationCmd->add_flag("--quiet", station.quiet, "No file or device texts");

    DevicesOptions devices;
    auto* devicesCmd = app.add_subcommand(
        "devices", "List every device that answers for a model: its ports, version and mode");
    // FILE is optional here, since the model can also come from --model or --model-hex.
    devicesCmd->add_option("FILE", devices.file, "Firmware image (.bin) whose model to look for");
    auto* devicesModel =
        devicesCmd->add_option("--model", devices.model, "Model ID as 5 characters (ABCDE)");
    auto* devicesModelHex = devicesCmd->add_option("--model-hex", devices.modelHex,
                                                   "Model ID as 10 hex digits (4142434445)");
    devicesModel->excludes(devicesModelHex);
    devicesCmd->add_option("--api", devices.api, midiApiHelp())->capture_default_str();
    devicesCmd->add_flag("--json", devices.json, "One JSON array on one line");
    devicesCmd
        ->add_option("--wait", devices.waitSeconds,
                     "Wait up to SECONDS for a device of the model to appear")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));

    // Set before any help text is built, so the help printed for a bare call below already uses
    // it.
    usePlainHelp(app);
    // With no arguments at all, the help is printed and the program exits with kExitOk without
    // parsing.
    if (argc < 2) {
        std::printf("%s", app.help().c_str());
        return kExitOk;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every mistake on the command line is a bad value: one line, exit 2.
        printError(std::string(e.what()) + " (see vantrel-cli --help)");
        // Any mistake on the command line shares kExitBadFile with a refused file.
        return kExitBadFile;
    }

    // A subcommand that was parsed tests true; require_subcommand allows at most one, so no more
    // than one branch can match.
    if (*infoCmd) return runInfo(info);
    if (*packCmd) return runPack(pack);
    if (*portsCmd) return runPorts(ports);
    if (*flashCmd) return runFlash(flash);
    if (*devicesCmd) return runDevices(devices);
    if (*stationCmd) return runStation(station);
    // Reached when arguments were parsed but none named a subcommand; the help is printed and the
    // exit is kExitOk.
    std::printf("%s", app.help().c_str());
    return kExitOk;
}
