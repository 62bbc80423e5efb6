#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/status.h"
#include "engine/system_clock.h"
#include "engine/upgrade_state.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;

namespace vantrel {

class CRunUpgrade;
class Prompts;
class RunEnvironment;

inline constexpr char kMainCaption[] = "Vantrel";
inline constexpr char kAboutMenuText[] = "About Vantrel(&A)...";  // IDS_ABOUT_MENU
inline constexpr unsigned IDM_ABOUT = 0x0010;
inline constexpr char kBinFilter[] = "Bin Files (*.bin)";
inline constexpr char kOpenFileCaption[] = "Open File";
inline constexpr char kFirstLine[] = "Please Open a bin file.";
inline constexpr char kLoadedBox[] = "File Loaded OK!";
inline constexpr char kRefusedBox[] = "File can not be accepted!";
inline constexpr char kLoadedLine[] = "File Loaded OK and file path:";
inline constexpr char kClickStartLine[] = "Please click 'Start' button.";
inline constexpr char kCloseDuringRun[] =
    "An upgrade is in progress. Closing now leaves the device waiting for data and it may "
    "need to be restarted. Close anyway?";
inline constexpr char kProgressFormat[] = "%v / %m packets";

// Made every time a file is chosen, before it is loaded.
inline constexpr std::chrono::milliseconds kFileChosenPause{100};
// How long closing waits for a cancelled run to wind up.
inline constexpr std::chrono::milliseconds kWorkerStopTimeout{5000};
// Throughput is shown once the write phase has run this long.
inline constexpr std::chrono::milliseconds kThroughputMinSample{500};

// "12,345 bytes/s, 1:05 left" from the packets written since the sample began.
QString throughputText(std::uint64_t packets, std::int64_t elapsedMs, std::uint64_t remaining);

// The main window. It is also the status sink of the engine: reports from
// any thread are posted to it and carried out on its own thread, in the order
// each thread posted them.
class CQuellonDlg final : public QDialog, public StatusSink {
    Q_OBJECT
public:
    CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent = nullptr);
    ~CQuellonDlg() override;

    void postLogLine(std::string_view line) override;
    void postProgressRange(std::uint32_t upper) override;
    void postProgressPos(std::uint32_t pos) override;
    void showFileVersion(std::string_view text) override;
    void showDescription(std::string_view text) override;
    void showDeviceVersion(std::string_view text) override;
    void enableStart(bool enabled) override;

    // The rest of Open File once a file has been chosen (also for a dropped file).
    void loadFile(const QString& path);
    // What the Start button does.
    void startUpgrade();
    // A system command; IDM_ABOUT, whatever its low four bits, opens the About
    // box. False for every other command, which the platform handles.
    bool onSysCommand(unsigned command);
    void showAbout();

    // From the Start click until the run it asked for has ended.
    bool runInProgress() const { return pendingRuns_ > 0; }
    CRunUpgrade* worker() const { return worker_.get(); }
    const UpgradeState& upgradeState() const { return state_; }
    QString midiApi() const { return midiApi_; }
    void setMidiApi(const QString& api) { midiApi_ = api; }
    // The window's context menu and the log list's; the caller owns them.
    QMenu* createWindowMenu(QWidget* parent);
    QMenu* createLogMenu(QWidget* parent);
    // True when closing could not stop the worker in time: it still uses
    // this window, so the process must end without destroying it.
    bool workerAbandoned() const { return workerAbandoned_; }

    void done(int result) override;

signals:
    // Every line the log list gets, the window's own and the reported ones.
    void logLineAdded(const QString& line);
    void runFinished(int outcome);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void showEvent(QShowEvent* e) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
#endif

private:
    void buildControls();
    void openFileClicked();
    void cancelClicked();
    void onWorkerRunFinished(int outcome);
    void ensureWorker();
    void stopWorker();
    // The window's own lines: appended without moving the selection.
    void appendOwnLine(const QString& line);
    void addReportedLine(const QString& line);
    void setProgressRange(std::uint32_t upper);
    void setProgressPos(std::uint32_t pos);
    void copySelectedLines();
    void copyAllLines();
    void saveLog();
    QString droppedBinFile(const QMimeData* mime) const;
    void runOnWindowThread(std::function<void()> work);
    void post(QEvent* e);

    RunEnvironment& env_;
    Prompts& prompts_;
    UpgradeState state_;
    // The loader's pauses; the worker's clock belongs to the worker thread.
    SystemClock uiClock_;
    QIcon icon_;
    std::unique_ptr<CRunUpgrade> worker_;
    QString midiApi_ = QStringLiteral("auto");
    int pendingRuns_ = 0;
    std::atomic<bool> closed_{false};
    bool workerAbandoned_ = false;
    bool stopping_ = false;
#ifdef Q_OS_WIN
    bool systemMenuDone_ = false;
#endif

    QLineEdit* deviceVersion_ = nullptr;
    QLineEdit* fileVersion_ = nullptr;
    QPushButton* openFile_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* descriptionLabel_ = nullptr;
    QLineEdit* description_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* throughput_ = nullptr;
    QListWidget* log_ = nullptr;
    QAction* aboutAction_ = nullptr;

    QElapsedTimer writeTimer_;
    std::uint32_t writeStartPos_ = 0;
};

}  // namespace vantrel
