#pragma once

#include <QCoreApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/log_list.h"
#include "app/quellon_dlg.h"
#include "app/throughput_label.h"
#include "test_environment.h"

namespace vantrel::test {

inline constexpr int kRunTimeoutMs = 20000;

// A shown main window on virtual time and in-memory MIDI ports, with boxes
// and file dialogs the test answers, and a folder for files.
struct WindowFixture {
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<FakePrompts> prompts;
    std::unique_ptr<CQuellonDlg> dlg;
    std::unique_ptr<QTemporaryDir> dir;

    // Returns false when the window did not show.
    bool setUp() {
        env = std::make_unique<TestEnvironment>();
        prompts = std::make_unique<FakePrompts>();
        dir = std::make_unique<QTemporaryDir>();
        dlg = std::make_unique<CQuellonDlg>(*env, *prompts);
        dlg->show();
        return QTest::qWaitForWindowExposed(dlg.get());
    }
    void tearDown() {
        env->gate.release();
        dlg.reset();
        prompts.reset();
        env.reset();
        dir.reset();
    }

    template <typename T>
    T* control(const char* name) {
        T* w = dlg->findChild<T*>(name);
        if (!w) qFatal("no control %s", name);
        return w;
    }
    LogList* log() { return control<LogList>("log"); }
    QPushButton* startButton() { return control<QPushButton>("start"); }
    QPushButton* openButton() { return control<QPushButton>("openFile"); }
    QPushButton* cancelButton() { return control<QPushButton>("cancel"); }
    QProgressBar* progress() { return control<QProgressBar>("progress"); }
    ThroughputLabel* throughput() { return control<ThroughputLabel>("throughput"); }
    QLineEdit* fileVersion() { return control<QLineEdit>("fileVersion"); }
    QLineEdit* description() { return control<QLineEdit>("description"); }

    StatusSink& status() { return dlg->status(); }
    QStringList lines() { return log()->lines(); }
    QString path(const char* name) { return dir->filePath(QString::fromUtf8(name)); }
    QString firmware(const char* name, std::size_t bodySize, const char (&version)[4] = "123") {
        const QString p = path(name);
        writeFirmware(p.toStdString(), patternBody(bodySize), kTestModel, version);
        return p;
    }
    QString writeFile(const char* name, const QByteArray& bytes) {
        const QString p = path(name);
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(p));
        return p;
    }
    // Through the Open File button and its dialog.
    void open(const QString& file) {
        prompts->openAnswers << file;
        openButton()->click();
        // The loader's reports, which a real box's event loop would have shown.
        QCoreApplication::processEvents();
    }
    // Opens a good file: Start is enabled once this returns.
    void loadGood(std::size_t bodySize = 100) {
        open(firmware("good.bin", bodySize));
        if (!startButton()->isEnabled()) qFatal("the good file was not loaded");
    }
    // Clicks Start and waits for the run to end; false when it did not in time.
    bool runOnce(int* outcome = nullptr) {
        QSignalSpy finished(dlg.get(), &CQuellonDlg::runFinished);
        startButton()->click();
        if (!finished.wait(kRunTimeoutMs)) return false;
        if (outcome) *outcome = finished.first().first().toInt();
        return true;
    }
};

}  // namespace vantrel::test
