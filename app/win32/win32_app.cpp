/*
 * Turns the wide-character arguments into window options or an immediate exit, then runs the main
 * window. runApplication parses first, against the MIDI APIs the environment names; on help,
 * version or an error it only says the text and returns its code, so no window is made. Otherwise
 * it registers the common control classes and hands the options to runMainWindow.
 */
#include "app/win32/win32_app.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/dialog_texts.h"
#include "app/run_environment.h"
#include "engine/exit_code.h"

namespace vantrel::win32 {

namespace {

// A printf format whose single %s receives the list of available MIDI APIs.
constexpr char kUsage[] =
    "usage: vantrel [--api NAME] [FILE]\n"
    "Writes firmware into a USB MIDI device.\n"
    "  --api NAME   the MIDI API to use: %s (default: auto)\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "  FILE         a firmware file (.bin) to open\n";

// Comma-separated with no trailing separator: {"a", "b"} gives "a, b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

CommandLine finished(int code, std::string text) {
    CommandLine c;
    c.done = true;
    c.exitCode = code;
    c.text = std::move(text);
    return c;
}

// Where a program started from a console or a script says something: its
// standard output or error when it has one, a box when it was started
// from the desktop and has neither.
void say(const std::string& text, bool error) {
    // The text goes out as its UTF-8 bytes; a missing handle or a failed write falls back to a
    // message box with the main caption.
    const HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return;
    MessageBoxW(nullptr, wide(text).c_str(), wide(kMainCaption).c_str(),
                MB_OK | (error ? MB_ICONERROR : 0));
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::wstring>& arguments,
                             const std::vector<std::string>& apis) {
    CommandLine result;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string arg = narrow(arguments[i]);
        // Help and version end the parse at once, ignoring any arguments after them.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            char text[1024];
            // The usage text is cut at 1023 characters if the API list is long.
            std::snprintf(text, sizeof text, kUsage, joined(apis).c_str());
            return finished(kExitOk, text);
        }
        if (arg == "--version")
            return finished(kExitOk, std::string("vantrel ") + VANTREL_VERSION + "\n");
        if (arg == "--api") {
            // --api takes the next argument as its name, so the loop skips it, and the name must
            // be one of `apis`, "auto" included.
            if (i + 1 >= arguments.size())
                return finished(kExitBadFile, "vantrel: --api needs a name\n");
            result.options.api = narrow(arguments[++i]);
            if (std::find(apis.begin(), apis.end(), result.options.api) == apis.end())
                return finished(kExitBadFile,
                                "vantrel: MIDI system \"" + result.options.api +
                                    "\" is not available here; available: " + joined(apis) + "\n");
            continue;
        }
        // A lone "-" has size 1 and so counts as a file name, not an option.
        if (arg.size() > 1 && arg[0] == '-')
            return finished(kExitBadFile, "vantrel: unknown option " + arg + "; see --help\n");
        files.emplace_back(arguments[i]);
    }
    if (files.size() > 1)
        return finished(kExitBadFile, "vantrel: give one firmware file, not " +
                                          std::to_string(files.size()) + "\n");
    if (!files.empty()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(files.front(), ec);
        // Made absolute against the current folder; if that fails the path is kept as given.
        result.options.file = ec ? files.front() : absolute;
    }
    return result;
}

int runMainWindow(HINSTANCE instance, RunEnvironment& env, const WindowOptions& options) {
    // Held by unique_ptr so its destructor runs on a normal return; std::_Exit below skips it, and
    // every other destructor, when the worker was abandoned.
    auto window = std::make_unique<MainWindow>(instance, env, options);
    if (!window->run()) {
        say("vantrel: the window could not be made\n", true);
        return kExitFailed;
    }
    // A worker that would not stop still uses the window: end here, as the
    // process end would have ended it anyway.
    if (window->workerAbandoned()) std::_Exit(kExitOk);
    return kExitOk;
}

int runApplication(HINSTANCE instance, RunEnvironment& env,
                   const std::vector<std::wstring>& arguments) {
    const CommandLine commandLine = parseCommandLine(arguments, env.midiApis());
    if (commandLine.done) {
        say(commandLine.text, commandLine.exitCode != kExitOk);
        return commandLine.exitCode;
    }
    // ICC_WIN95_CLASSES registers the progress bar class among others before the dialog template
    // that uses it is made.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    return runMainWindow(instance, env, commandLine.options);
}

}  // namespace vantrel::win32
