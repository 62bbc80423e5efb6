#include "app/quellon_dlg.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <thread>

#ifdef Q_OS_WIN
#define NOMINMAX
#include <windows.h>
#endif

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/dialog_units.h"
#include "app/messages.h"
#include "app/prompts.h"
#include "app/run_environment.h"
#include "app/run_upgrade.h"
#include "engine/protocol.h"
#include "image/firmware.h"

namespace vantrel {

namespace {

constexpr int kWidthUnits = 318;
constexpr int kHeightUnits = 212;

constexpr DluRect kDeviceVersionLabelRect{7, 11, 82, 22};
constexpr DluRect kFileVersionLabelRect{7, 40, 82, 22};
constexpr DluRect kDeviceVersionRect{98, 8, 57, 18};  // IDC_DEVICE_VERSION 1000
constexpr DluRect kFileVersionRect{98, 33, 57, 18};   // IDC_FILE_VERSION 1001
constexpr DluRect kStep1Rect{195, 11, 44, 19};
constexpr DluRect kStep2Rect{197, 38, 44, 19};
constexpr DluRect kOpenFileRect{231, 7, 63, 18};  // IDC_OPEN_FILE 1003
constexpr DluRect kStartRect{231, 31, 63, 18};    // IDC_START 1004
constexpr DluRect kCancelRect{231, 53, 63, 16};
constexpr DluRect kDescriptionLabelRect{17, 100, 58, 12};
constexpr DluRect kDescriptionRect{71, 95, 230, 13};  // IDC_DESCRIPTION 1005
constexpr DluRect kProgressLabelRect{7, 57, 48, 8};
constexpr DluRect kProgressRect{7, 74, 304, 14};  // IDC_PROGRESS 1008
constexpr DluRect kThroughputRect{40, 89, 271, 9};
constexpr DluRect kLogLabelRect{7, 90, 28, 10};
constexpr DluRect kLogRect{7, 99, 304, 106};  // IDC_LOG 1007

QString fromEngine(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::filesystem::path nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

int clampToInt(std::uint32_t value) {
    return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

QLabel* staticText(QWidget* parent, const char* text, const DialogUnits& units, DluRect rect,
                   Qt::Alignment horizontal = Qt::AlignLeft) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(horizontal | Qt::AlignTop);
    label->setGeometry(units.toPixels(rect));
    return label;
}

QLineEdit* readOnlyBox(QWidget* parent, const char* name, const DialogUnits& units, DluRect rect) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setReadOnly(true);
    box->setGeometry(units.toPixels(rect));
    return box;
}

QPushButton* pushButton(QWidget* parent, const char* name, const char* text,
                        const DialogUnits& units, DluRect rect) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setObjectName(name);
    // No default button: Enter elsewhere closes the window, as in the dialog
    // this window was made from.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(units.toPixels(rect));
    return button;
}

// Work for the window's thread, from a thread that must not wait for it.
inline constexpr auto kRunOnWindowThread = static_cast<QEvent::Type>(kWmUser + 1005);

class FunctionEvent final : public QEvent {
public:
    explicit FunctionEvent(std::function<void()> work)
        : QEvent(kRunOnWindowThread), work(std::move(work)) {}
    std::function<void()> work;
};

}  // namespace

QString throughputText(std::uint64_t packets, std::int64_t elapsedMs, std::uint64_t remaining) {
    if (packets == 0 || elapsedMs < kThroughputMinSample.count()) return {};
    const std::uint64_t bytesPerSecond =
        packets * kImageBytesPerPacket * 1000 / static_cast<std::uint64_t>(elapsedMs);
    // Rounded up, so that "0:00 left" means done.
    const std::uint64_t secondsLeft =
        (remaining * static_cast<std::uint64_t>(elapsedMs) + packets * 1000 - 1) / (packets * 1000);
    const QString left = secondsLeft >= 3600
                             ? QStringLiteral("%1:%2:%3")
                                   .arg(secondsLeft / 3600)
                                   .arg(secondsLeft / 60 % 60, 2, 10, QLatin1Char('0'))
                                   .arg(secondsLeft % 60, 2, 10, QLatin1Char('0'))
                             : QStringLiteral("%1:%2")
                                   .arg(secondsLeft / 60)
                                   .arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 bytes/s, %2 left").arg(bytesPerSecond).arg(left);
}

CQuellonDlg::CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      env_(env),
      prompts_(prompts),
      icon_(appIcon()) {
    setWindowTitle(QString::fromLatin1(kMainCaption));
    setWindowIcon(icon_);
    setAcceptDrops(true);
    buildControls();
    appendOwnLine(QString::fromLatin1(kFirstLine));
}

CQuellonDlg::~CQuellonDlg() {
    if (!closed_.exchange(true)) stopWorker();
    // Still running after the time-out: it keeps references into this window,
    // so it must not be destroyed; the process end takes it.
    if (workerAbandoned_) (void)worker_.release();
}

void CQuellonDlg::buildControls() {
    const DialogUnits units(fontMetrics());
    setFixedSize(units.toPixels(kWidthUnits, kHeightUnits));

    staticText(this, "Device Firmware Ver:", units, kDeviceVersionLabelRect, Qt::AlignRight);
    staticText(this, "File Ver:", units, kFileVersionLabelRect, Qt::AlignRight);
    deviceVersion_ = readOnlyBox(this, "deviceVersion", units, kDeviceVersionRect);
    fileVersion_ = readOnlyBox(this, "fileVersion", units, kFileVersionRect);
    staticText(this, "Step 1:", units, kStep1Rect);
    staticText(this, "Step 2:", units, kStep2Rect);
    openFile_ = pushButton(this, "openFile", "Open File", units, kOpenFileRect);
    start_ = pushButton(this, "start", "Start", units, kStartRect);
    start_->setEnabled(false);
    cancel_ = pushButton(this, "cancel", "Cancel", units, kCancelRect);
    cancel_->setEnabled(false);
    descriptionLabel_ = staticText(this, "File Descripe:", units, kDescriptionLabelRect);
    descriptionLabel_->setObjectName("descriptionLabel");
    descriptionLabel_->hide();
    description_ = readOnlyBox(this, "description", units, kDescriptionRect);
    description_->hide();
    staticText(this, "Pregress:", units, kProgressLabelRect);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    progress_->setGeometry(units.toPixels(kProgressRect));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // No count to show until a file has given the range.
    progress_->setTextVisible(false);
    throughput_ = staticText(this, "", units, kThroughputRect, Qt::AlignRight);
    throughput_->setObjectName("throughput");
    staticText(this, "LOG:", units, kLogLabelRect);
    log_ = new QListWidget(this);
    log_->setObjectName("log");
    log_->setGeometry(units.toPixels(kLogRect));
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A long path is cut at the right edge, not shortened with an ellipsis.
    log_->setTextElideMode(Qt::ElideNone);
    log_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    log_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The description box lies over the top of the log; the log must stay on top.
    log_->raise();

    setTabOrder(deviceVersion_, fileVersion_);
    setTabOrder(fileVersion_, openFile_);
    setTabOrder(openFile_, start_);
    setTabOrder(start_, cancel_);
    setTabOrder(cancel_, description_);
    setTabOrder(description_, log_);
    deviceVersion_->setFocus();

    connect(openFile_, &QPushButton::clicked, this, &CQuellonDlg::openFileClicked);
    connect(start_, &QPushButton::clicked, this, &CQuellonDlg::startUpgrade);
    connect(cancel_, &QPushButton::clicked, this, &CQuellonDlg::cancelClicked);
    connect(log_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        std::unique_ptr<QMenu> menu(createLogMenu(this));
        menu->exec(log_->viewport()->mapToGlobal(pos));
    });

    auto* copy = new QAction(tr("Copy"), log_);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &CQuellonDlg::copySelectedLines);
    log_->addAction(copy);

    aboutAction_ = new QAction(QString::fromLatin1(kAboutMenuText), this);
    connect(aboutAction_, &QAction::triggered, this, &CQuellonDlg::showAbout);
#ifndef Q_OS_WIN
    // Without a system menu to hold it, the item lives in the context menu
    // and answers F1.
    aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(aboutAction_);
#endif
}

void CQuellonDlg::post(QEvent* e) {
    if (closed_) {
        delete e;
        return;
    }
    QCoreApplication::postEvent(this, e);
}

void CQuellonDlg::runOnWindowThread(std::function<void()> work) {
    if (QThread::currentThread() == thread())
        work();
    else
        post(new FunctionEvent(std::move(work)));
}

void CQuellonDlg::postLogLine(std::string_view line) {
    post(new TextEvent(WM_LOG_LINE, fromEngine(line)));
}

void CQuellonDlg::postProgressRange(std::uint32_t upper) {
    post(new ValueEvent(WM_PROGRESS_RANGE, upper));
}

void CQuellonDlg::postProgressPos(std::uint32_t pos) {
    post(new ValueEvent(WM_PROGRESS_POS, pos));
}

void CQuellonDlg::showFileVersion(std::string_view text) {
    runOnWindowThread([this, t = fromEngine(text)] { fileVersion_->setText(t); });
}

void CQuellonDlg::showDescription(std::string_view text) {
    runOnWindowThread([this, t = fromEngine(text)] { description_->setText(t); });
}

void CQuellonDlg::showDeviceVersion(std::string_view text) {
    post(new TextEvent(WM_DEVICE_VERSION, fromEngine(text)));
}

void CQuellonDlg::enableStart(bool enabled) {
    if (closed_) return;
    auto apply = [this, enabled] { start_->setEnabled(enabled); };
    if (QThread::currentThread() == thread())
        apply();
    else
        QMetaObject::invokeMethod(this, apply, Qt::BlockingQueuedConnection);
}

bool CQuellonDlg::event(QEvent* e) {
    switch (static_cast<int>(e->type())) {
        case WM_LOG_LINE:
            addReportedLine(static_cast<TextEvent*>(e)->text);
            return true;
        case WM_PROGRESS_RANGE:
            setProgressRange(static_cast<ValueEvent*>(e)->value);
            return true;
        case WM_PROGRESS_POS:
            setProgressPos(static_cast<ValueEvent*>(e)->value);
            return true;
        case WM_DEVICE_VERSION:
            deviceVersion_->setText(static_cast<TextEvent*>(e)->text);
            return true;
        case kRunOnWindowThread:
            static_cast<FunctionEvent*>(e)->work();
            return true;
        default:
            return QDialog::event(e);
    }
}

void CQuellonDlg::appendOwnLine(const QString& line) {
    log_->addItem(line);
    emit logLineAdded(line);
}

void CQuellonDlg::addReportedLine(const QString& line) {
    log_->addItem(line);
    const int last = log_->count() - 1;
    log_->setCurrentRow(last, QItemSelectionModel::ClearAndSelect);
    log_->scrollToItem(log_->item(last));
    emit logLineAdded(line);
}

void CQuellonDlg::setProgressRange(std::uint32_t upper) {
    progress_->setRange(0, clampToInt(upper));
    progress_->setFormat(QString::fromLatin1(kProgressFormat));
    progress_->setTextVisible(true);
}

void CQuellonDlg::setProgressPos(std::uint32_t pos) {
    progress_->setValue(clampToInt(pos));
    if (pos == 0) {
        writeTimer_.invalidate();
        throughput_->clear();
    } else if (!writeTimer_.isValid()) {
        writeTimer_.start();
        writeStartPos_ = pos;
    } else if (pos > writeStartPos_) {
        const auto max = static_cast<std::uint32_t>(progress_->maximum());
        const QString text =
            throughputText(pos - writeStartPos_, writeTimer_.elapsed(), max > pos ? max - pos : 0);
        if (!text.isEmpty()) throughput_->setText(text);
    }
}

void CQuellonDlg::ensureWorker() {
    if (worker_) return;
    worker_ = std::make_unique<CRunUpgrade>(state_, *this, env_);
    connect(worker_.get(), &CRunUpgrade::runFinished, this, &CQuellonDlg::onWorkerRunFinished,
            Qt::QueuedConnection);
    worker_->start(QThread::NormalPriority);
}

void CQuellonDlg::openFileClicked() {
    if (runInProgress()) return;
    const QString path = prompts_.getOpenFileName(this, QString::fromLatin1(kBinFilter));
    if (path.isEmpty()) return;
    loadFile(path);
}

void CQuellonDlg::loadFile(const QString& path) {
    // The loader rewrites what a run reads; a queued or running run must not
    // see that change under it.
    if (runInProgress() || closed_) return;
    ensureWorker();
    std::this_thread::sleep_for(kFileChosenPause);

    LoadResult result;
    try {
        result = loadFirmwareFile(state_, *this, uiClock_, nativePath(path));
    } catch (const std::exception& e) {
        if (!hasImage(state_)) start_->setEnabled(false);
        prompts_.critical(this, QString::fromLatin1(kOpenFileCaption),
                          QString::fromLocal8Bit(e.what()));
        return;
    }

    const QString caption = QString::fromLatin1(kOpenFileCaption);
    if (result.accepted) {
        prompts_.information(this, caption, QString::fromLatin1(kLoadedBox));
        // What the loader posted comes before the window's own lines.
        QCoreApplication::sendPostedEvents(this, 0);
        appendOwnLine(QString::fromLatin1(kLoadedLine));
        appendOwnLine(path);
        appendOwnLine(QString::fromLatin1(kClickStartLine));
        start_->setEnabled(true);
    } else {
        // The loader dropped the image it had: Start must not run without one.
        if (result.droppedPrevious || !hasImage(state_)) start_->setEnabled(false);
        prompts_.information(this, caption, QString::fromLatin1(kRefusedBox));
    }
}

void CQuellonDlg::startUpgrade() {
    if (!worker_ || !hasImage(state_) || closed_) return;
    // Disabled here, not only by the run, so that a double click cannot queue
    // a second run, and no file can be loaded under a queued one.
    start_->setEnabled(false);
    openFile_->setEnabled(false);
    cancel_->setEnabled(true);
    ++pendingRuns_;
    resetUpgradeState(state_, *this);
    worker_->postStartUpgrade(midiApi_.toStdString());
}

void CQuellonDlg::cancelClicked() {
    if (worker_) worker_->requestCancel();
}

void CQuellonDlg::onWorkerRunFinished(int outcome) {
    if (pendingRuns_ > 0 && --pendingRuns_ == 0) {
        openFile_->setEnabled(true);
        cancel_->setEnabled(false);
    }
    emit runFinished(outcome);
}

bool CQuellonDlg::onSysCommand(unsigned command) {
    if ((command & 0xFFF0u) != IDM_ABOUT) return false;
    showAbout();
    return true;
}

void CQuellonDlg::showAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CQuellonDlg::done(int result) {
    // A close that comes while the worker is being stopped: the first one ends the window.
    if (stopping_) return;
    if (!closed_) {
        if (runInProgress() && !prompts_.question(this, QString::fromLatin1(kMainCaption),
                                                  QString::fromLatin1(kCloseDuringRun)))
            return;
        // The question box runs an event loop: another close may have got here first.
        if (closed_.exchange(true)) return;
        stopping_ = true;
        stopWorker();
        stopping_ = false;
    }
    QDialog::done(result);
}

void CQuellonDlg::stopWorker() {
    if (!worker_) return;
    QEventLoop loop;
    connect(worker_.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(kWorkerStopTimeout, &loop, &QEventLoop::quit);
    worker_->stop();
    // The run may be waiting for this thread to carry out its last
    // enableStart, so this thread keeps handling events while it waits.
    if (!worker_->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    constexpr unsigned long kFinishGraceMs = 1000;
    if (!worker_->wait(kFinishGraceMs)) workerAbandoned_ = true;
}

void CQuellonDlg::keyPressEvent(QKeyEvent* e) {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    const bool plain = e->modifiers() == Qt::NoModifier ||
                       (e->modifiers() == Qt::KeypadModifier && e->key() == Qt::Key_Enter);
    if (enter && plain) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) button->click();
        } else {
            accept();
        }
        return;
    }
    QDialog::keyPressEvent(e);
}

QMenu* CQuellonDlg::createWindowMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
#ifndef Q_OS_WIN
    menu->addAction(aboutAction_);
    menu->addSeparator();
#endif
    QMenu* apis = menu->addMenu(tr("MIDI API"));
    auto* group = new QActionGroup(apis);
    for (const std::string& api : env_.midiApis()) {
        const QString name = QString::fromStdString(api);
        QAction* action = apis->addAction(name);
        action->setCheckable(true);
        action->setChecked(name == midiApi_);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] { setMidiApi(name); });
    }
    return menu;
}

QMenu* CQuellonDlg::createLogMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* copy = menu->addAction(tr("Copy"), this, &CQuellonDlg::copySelectedLines);
    copy->setEnabled(!log_->selectedItems().isEmpty());
    menu->addAction(tr("Copy All"), this, &CQuellonDlg::copyAllLines);
    menu->addAction(tr("Save Log..."), this, &CQuellonDlg::saveLog);
    return menu;
}

void CQuellonDlg::contextMenuEvent(QContextMenuEvent* e) {
    std::unique_ptr<QMenu> menu(createWindowMenu(this));
    menu->exec(e->globalPos());
}

void CQuellonDlg::copySelectedLines() {
    QStringList lines;
    // In list order, not in the order the lines were picked.
    for (int row = 0; row < log_->count(); ++row)
        if (log_->item(row)->isSelected()) lines << log_->item(row)->text();
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n'));
}

void CQuellonDlg::copyAllLines() {
    QStringList lines;
    for (int row = 0; row < log_->count(); ++row) lines << log_->item(row)->text();
    QGuiApplication::clipboard()->setText(lines.join('\n'));
}

void CQuellonDlg::saveLog() {
    const QString path =
        prompts_.getSaveFileName(this, tr("Save Log"), tr("Text Files (*.txt);;All Files (*)"));
    if (path.isEmpty()) return;
    QByteArray text;
    for (int row = 0; row < log_->count(); ++row) text += log_->item(row)->text().toUtf8() + '\n';
    // QSaveFile leaves an earlier file whole when the write fails part-way.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        prompts_.critical(this, tr("Save Log"),
                          tr("Cannot write '%1': %2").arg(path, file.errorString()));
    }
}

QString CQuellonDlg::droppedBinFile(const QMimeData* mime) const {
    if (!mime || runInProgress() || closed_) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const QString path = urls.front().toLocalFile();
    return QFileInfo(path).suffix().compare("bin", Qt::CaseInsensitive) == 0 ? path : QString();
}

void CQuellonDlg::dragEnterEvent(QDragEnterEvent* e) {
    if (!droppedBinFile(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void CQuellonDlg::dropEvent(QDropEvent* e) {
    const QString path = droppedBinFile(e->mimeData());
    if (path.isEmpty()) return;
    e->acceptProposedAction();
    // The load shows message boxes; the platform's drag must end first.
    QTimer::singleShot(0, this, [this, path] { loadFile(path); });
}

void CQuellonDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
#ifdef Q_OS_WIN
    if (!systemMenuDone_) {
        systemMenuDone_ = true;
        if (HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(winId()), FALSE)) {
            const std::wstring text = QString::fromLatin1(kAboutMenuText).toStdWString();
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUT, text.c_str());
        }
    }
#endif
}

#ifdef Q_OS_WIN
bool CQuellonDlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_SYSCOMMAND && (msg->wParam & 0xFFF0u) == IDM_ABOUT) {
        // Opened once the platform is done with the system menu.
        QTimer::singleShot(0, this,
                           [this, command = unsigned(msg->wParam)] { onSysCommand(command); });
        *result = 0;
        return true;
    }
    return QDialog::nativeEvent(eventType, message, result);
}
#endif

}  // namespace vantrel
