/*
 * Turns the window's command line into WindowOptions or into an exit at once. The options and the
 * one optional FILE are set up with QCommandLineParser, and then checked in order: parse errors,
 * help, version, the API name against the build's list, and finally the file count and flag
 * combinations. Every rejection goes through failure(), which uses kExitBadFile, prefixes
 * "vantrel: " and marks the text an error. Help and version exit with kExitOk. The file, taken
 * from --autostart or the positional argument, is made absolute.
 */
#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

#include "engine/exit_code.h"

namespace vantrel {

namespace {

// openMidiSystem takes this name for "core" too.
constexpr char kCoreMidiAlias[] = "coremidi";
constexpr char kCoreMidi[] = "core";

QStringList apiNames(const std::vector<std::string>& apis) {
    QStringList names;
    for (const std::string& api : apis) names << QString::fromStdString(api);
    return names;
}

bool knownApi(const QString& api, const QStringList& names) {
    // "coremidi" is accepted only when "core" itself is among this build's names, so the alias
    // never passes where that API is absent.
    return names.contains(api) ||
           (api == QLatin1String(kCoreMidiAlias) && names.contains(QLatin1String(kCoreMidi)));
}

// A file manager hands over a path, or a file: URL when the desktop entry asks for one.
QString localPath(const QString& argument) {
    const QUrl url(argument);
    const QString path = argument.startsWith(QLatin1String("file:")) && url.isLocalFile()
                             ? url.toLocalFile()
                             : argument;
    // A relative path is resolved against the working directory at parse time.
    return QFileInfo(path).absoluteFilePath();
}

CommandLine failure(const QString& text) {
    CommandLine result;
    result.exitCode = kExitBadFile;
    result.text = QStringLiteral("vantrel: %1").arg(text);
    result.isError = true;
    return result;
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments, const std::vector<std::string>& apis) {
    const QStringList names = apiNames(apis);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes firmware into a USB MIDI device."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption api(
        QStringLiteral("api"),
        QStringLiteral("The MIDI API to use: %1 (default: auto).").arg(names.join(", ")),
        QStringLiteral("name"), QStringLiteral("auto"));
    const QCommandLineOption autostart(
        QStringLiteral("autostart"),
        QStringLiteral("Open FILE, start the upgrade at once and write every log line to "
                       "standard output. No message box is shown; the program ends with the "
                       "run, with vantrel-cli's exit codes."),
        QStringLiteral("FILE"));
    const QCommandLineOption stayOpen(
        QStringLiteral("stay-open"),
        QStringLiteral("With --autostart: keep the window open when the run ends."));
    const QCommandLineOption ignoreLock(
        QStringLiteral("ignore-lock"),
        QStringLiteral("Write even to an output whose lock another program holds (one that "
                       "hangs, or a lock file that is not Vantrel's)."));
    parser.addOption(api);
    parser.addOption(autostart);
    parser.addOption(stayOpen);
    parser.addOption(ignoreLock);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("A firmware file (.bin) to open."), "[FILE]");

    // Fails on an unknown option or an option missing its value, with Qt's own message.
    if (!parser.parse(arguments)) return failure(parser.errorText());
    // --help-all (Qt's own options too) says no more than --help about ours.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")))
        return {std::nullopt, kExitOk, parser.helpText(), false};
    if (parser.isSet(version))
        return {std::nullopt, kExitOk, QStringLiteral("vantrel %1\n").arg(kAppVersion), false};

    WindowOptions options;
    options.api = parser.value(api);
    // The API name is checked before the file rules, so a bad --api is reported even when two
    // files are also given.
    if (!knownApi(options.api, names)) {
        return failure(QStringLiteral("MIDI system \"%1\" is not available here; available: %2")
                           .arg(options.api, names.join(", ")));
    }
    const QStringList files = parser.positionalArguments();
    options.autostart = parser.isSet(autostart);
    options.stayOpen = parser.isSet(stayOpen);
    options.ignoreLock = parser.isSet(ignoreLock);
    // For example, "a.bin b.bin" ends here with "give one firmware file, not 2".
    if (files.size() > 1)
        return failure(QStringLiteral("give one firmware file, not %1").arg(files.size()));
    if (options.autostart && !files.isEmpty())
        return failure(QStringLiteral("--autostart names the file; give no other"));
    if (options.stayOpen && !options.autostart)
        return failure(QStringLiteral("--stay-open goes with --autostart"));
    // When neither form names a file, options.file stays empty and the window opens nothing.
    if (options.autostart)
        options.file = localPath(parser.value(autostart));
    else if (!files.isEmpty())
        options.file = localPath(files.front());
    return {options, kExitOk, {}, false};
}

}  // namespace vantrel
