#include "app/quellon_app.h"

#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/app_icon.h"
#include "app/prompts.h"
#include "app/quellon_dlg.h"
#include "app/run_environment.h"
#include "app/run_upgrade.h"

namespace vantrel {

namespace {

// For scripted runs (--autostart): nobody is there to close a box, so none
// is shown; what a box would say goes to standard error.
class UnattendedPrompts final : public Prompts {
public:
    QString getOpenFileName(QWidget*, const QString&) override { return {}; }
    QString getSaveFileName(QWidget*, const QString&, const QString&) override { return {}; }
    void information(QWidget*, const QString& caption, const QString& text) override {
        report(caption, text);
    }
    void critical(QWidget*, const QString& caption, const QString& text) override {
        report(caption, text);
    }
    bool question(QWidget*, const QString&, const QString&) override { return true; }

private:
    static void report(const QString& caption, const QString& text) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
    }
};

}  // namespace

CQuellonApp::CQuellonApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("vantrel");
    setApplicationVersion(QStringLiteral("1.1"));
    setWindowIcon(appIcon());
}

int CQuellonApp::InitInstance() {
    QCommandLineParser parser;
    parser.setApplicationDescription("Writes firmware into a USB MIDI device.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption apiOption(
        "api", "The MIDI API to use: auto (the default), alsa, jack, ...", "name", "auto");
    const QCommandLineOption autostartOption(
        "autostart",
        "Open FILE, start the upgrade at once and write every log line to standard output. "
        "No message box is shown.",
        "FILE");
    parser.addOption(apiOption);
    parser.addOption(autostartOption);
    parser.process(*this);

    SystemEnvironment env;
    QtPrompts interactive;
    UnattendedPrompts unattended;
    const bool autostart = parser.isSet(autostartOption);

    CQuellonDlg dlg(env, autostart ? static_cast<Prompts&>(unattended) : interactive);
    dlg.setMidiApi(parser.value(apiOption));
    if (autostart) {
        QObject::connect(&dlg, &CQuellonDlg::logLineAdded, [](const QString& line) {
            std::printf("%s\n", qPrintable(line));
            std::fflush(stdout);
        });
        const QString file = parser.value(autostartOption);
        QTimer::singleShot(0, &dlg, [&dlg, file] {
            dlg.loadFile(file);
            dlg.startUpgrade();
        });
    }
    dlg.exec();
    // A worker that would not stop still uses the window: end here, as the
    // process end would have ended it anyway.
    if (dlg.workerAbandoned()) std::quick_exit(0);
    return 0;
}

}  // namespace vantrel
