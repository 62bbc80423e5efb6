#include "app/quellon_app.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_icon.h"
#include "app/command_line.h"
#include "app/prompts.h"
#include "app/quellon_dlg.h"
#include "app/run_environment.h"
#include "engine/exit_code.h"
#include "engine/upgrade.h"

namespace vantrel {

namespace {

int exitCodeForRun(int outcome) {
    // -1: the run could not start (its MIDI system did not).
    return outcome < 0 ? kExitFailed : exitCodeFor(static_cast<RunOutcome>(outcome));
}

// Loads the file, starts the run, and ends the window with the run.
void autostart(CQuellonDlg& dlg, const WindowOptions& options, int& exitCode) {
    if (!options.stayOpen) {
        QObject::connect(&dlg, &CQuellonDlg::runFinished, &dlg, [&dlg, &exitCode](int outcome) {
            exitCode = exitCodeForRun(outcome);
            dlg.done(QDialog::Accepted);
        });
    } else {
        QObject::connect(&dlg, &CQuellonDlg::runFinished, &dlg,
                         [&exitCode](int outcome) { exitCode = exitCodeForRun(outcome); });
    }
    QObject::connect(&dlg, &CQuellonDlg::logLineAdded, [](const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    QTimer::singleShot(0, &dlg, [&dlg, &exitCode, options] {
        if (dlg.loadFile(options.file) != LoadOutcome::Accepted || !dlg.startUpgrade()) {
            exitCode = kExitBadFile;
            if (!options.stayOpen) dlg.done(QDialog::Rejected);
        }
    });
}

// Prints what the command line asked for instead of a window.
int printAnswer(const CommandLine& commandLine) {
    std::FILE* out = commandLine.isError ? stderr : stdout;
    std::fputs(commandLine.text.toLocal8Bit().constData(), out);
    if (!commandLine.text.endsWith('\n')) std::fputc('\n', out);
    return commandLine.exitCode;
}

bool asksForTextOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* flag : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

void nameApplication() {
    QCoreApplication::setApplicationName("vantrel");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
}

}  // namespace

std::optional<int> answerWithoutWindow(int& argc, char** argv) {
    if (!asksForTextOnly(argc, argv)) return std::nullopt;
    // A core application reads the command line as the window's would, and
    // looks for no display.
    QCoreApplication core(argc, argv);
    nameApplication();
    SystemEnvironment env;
    const CommandLine commandLine = parseCommandLine(core.arguments(), env.midiApis());
    // Options of the window's toolkit (-platform ...) are not ours to read:
    // such a command line goes to the window, which knows them.
    if (commandLine.options || commandLine.isError) return std::nullopt;
    return printAnswer(commandLine);
}

CQuellonApp::CQuellonApp(int& argc, char** argv) : QApplication(argc, argv) {
    nameApplication();
    setWindowIcon(appIcon());
}

int CQuellonApp::InitInstance() {
    SystemEnvironment env;
    const CommandLine commandLine = parseCommandLine(arguments(), env.midiApis());
    if (!commandLine.options) return printAnswer(commandLine);
    if (commandLine.options->ignoreLock) env.ignoreHeldLocks();
    QtPrompts interactive;
    return runMainWindow(env, interactive, *commandLine.options);
}

int runMainWindow(RunEnvironment& env, Prompts& interactive, const WindowOptions& options) {
    UnattendedPrompts unattended;
    CQuellonDlg dlg(env, options.autostart ? static_cast<Prompts&>(unattended) : interactive);
    dlg.setMidiApi(options.api);
    // A user who runs the window switches the device off and on anyway:
    // checking what it then runs costs nothing. A scripted run does not wait.
    dlg.setVerifyAfterUpdate(!options.autostart);
    int exitCode = kExitOk;
    if (options.autostart) {
        autostart(dlg, options, exitCode);
    } else if (!options.file.isEmpty()) {
        // Once the window shows: the load's message box belongs over it.
        QTimer::singleShot(0, &dlg, [&dlg, file = options.file] { dlg.loadFile(file); });
    }
    dlg.exec();
    // A worker that would not stop still uses the window: end here, as the
    // process end would have ended it anyway.
    if (dlg.workerAbandoned()) std::quick_exit(exitCode);
    return exitCode;
}

}  // namespace vantrel
