#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

inline constexpr char kAppVersion[] = VANTREL_VERSION;

// How the window is to run, from its command line.
struct WindowOptions {
    QString api = QStringLiteral("auto");
    // Opened once the window shows (absolute); empty: none.
    QString file;
    // Start a run on `file` at once: no message box, every log line also on
    // standard output, and the program ends with the run, with its exit code.
    bool autostart = false;
    // With autostart: the window stays when the run ends.
    bool stayOpen = false;
    // Write even to an output whose lock another program holds.
    bool ignoreLock = false;
};

struct CommandLine {
    // None: the program ends at once with `exitCode`, after printing `text`
    // (help and version on standard output, errors on standard error).
    std::optional<WindowOptions> options;
    int exitCode = 0;
    QString text;
    bool isError = false;
};

// `arguments` with the program's name first, as QCoreApplication has them;
// `apis` the MIDI APIs this build has, "auto" first.
CommandLine parseCommandLine(const QStringList& arguments, const std::vector<std::string>& apis);

}  // namespace vantrel
