#include "app/quellon_dlg.h"

#include <QAction>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <exception>

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/dialog_controls.h"
#include "app/log_list.h"
#include "app/native_path.h"
#include "app/prompts.h"
#include "app/run_environment.h"
#include "app/run_upgrade.h"
#include "app/system_menu.h"
#include "app/throughput_label.h"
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

// The platform's progress bar before any file has given it a range.
constexpr int kInitialProgressMax = 100;

int clampToInt(std::uint32_t value) {
    return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

void resetProgressBar(QProgressBar& bar) {
    bar.setRange(0, kInitialProgressMax);
    bar.setValue(0);
    // No count to show until a file has given the range.
    bar.setTextVisible(false);
}

}  // namespace

CQuellonDlg::CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      env_(env),
      prompts_(prompts),
      status_(*this, *this),
      icon_(appIcon()) {
    setWindowTitle(QString::fromLatin1(kMainCaption));
    setWindowIcon(icon_);
    setAcceptDrops(true);
    buildControls();
    log_->appendOwnLine(QString::fromLatin1(kFirstLine));
}

CQuellonDlg::~CQuellonDlg() {
    if (!closed_) {
        closed_ = true;
        status_.detach();
        stopWorker();
    }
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
    resetProgressBar(*progress_);
    throughput_ = new ThroughputLabel(env_.displayClock(), this);
    throughput_->setGeometry(units.toPixels(kThroughputRect));
    staticText(this, "LOG:", units, kLogLabelRect);
    log_ = new LogList(prompts_, this);
    log_->setGeometry(units.toPixels(kLogRect));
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
    connect(log_, &LogList::lineAdded, this, &CQuellonDlg::logLineAdded);

    aboutAction_ = new QAction(QString::fromLatin1(kAboutMenuText), this);
    connect(aboutAction_, &QAction::triggered, this, &CQuellonDlg::showAbout);
}

void CQuellonDlg::addLogLine(const QString& line) {
    log_->addReportedLine(line);
}

void CQuellonDlg::setProgressRange(std::uint32_t upper) {
    progress_->setRange(0, clampToInt(upper));
    progress_->setFormat(QString::fromLatin1(kProgressFormat));
    progress_->setTextVisible(true);
    // Reported only by the loader, on this thread, right after it set the image.
    throughput_->setImage(upper, image_ ? image_->length() : 0);
}

void CQuellonDlg::setProgressPos(std::uint32_t pos) {
    progress_->setValue(clampToInt(pos));
    throughput_->setPosition(pos);
}

void CQuellonDlg::setFileVersion(const QString& text) {
    fileVersion_->setText(text);
    fileTextsShown_ = true;
}

void CQuellonDlg::setDescription(const QString& text) {
    description_->setText(text);
    fileTextsShown_ = true;
}

void CQuellonDlg::setDeviceVersion(const QString& text) {
    deviceVersion_->setText(text);
}

void CQuellonDlg::setStartEnabled(bool enabled) {
    start_->setEnabled(enabled);
}

void CQuellonDlg::ensureWorker() {
    if (worker_) return;
    worker_ = std::make_unique<CRunUpgrade>(status_, env_);
    connect(worker_.get(), &CRunUpgrade::runFinished, this, &CQuellonDlg::onWorkerRunFinished,
            Qt::QueuedConnection);
    worker_->start(QThread::NormalPriority);
}

void CQuellonDlg::openFileClicked() {
    if (runInProgress()) return;
    const QString filter =
        QStringLiteral("%1;;%2").arg(QLatin1String(kBinFilter), QLatin1String(kAllFilesFilter));
    const QString path = prompts_.getOpenFileName(this, lastFolder_, filter);
    if (path.isEmpty()) return;
    loadFile(path);
}

LoadOutcome CQuellonDlg::loadFile(const QString& path) {
    // The loader rewrites what a run reads; a queued or running run must not
    // see that change under it.
    if (runInProgress() || closed_) return LoadOutcome::NotNow;
    lastFolder_ = QFileInfo(path).absolutePath();
    log_->setSaveFolder(lastFolder_);
    ensureWorker();
    // No run is under way, so the worker is not using the clock.
    env_.clock().sleepFor(kFileChosenPause);

    const QString caption = QString::fromLatin1(kOpenFileCaption);
    fileTextsShown_ = false;
    LoadResult result;
    try {
        result = loadFirmwareFile(toFilesystemPath(path));
    } catch (const std::exception& e) {
        // A run must never pair an earlier body with the texts of a file
        // that was not accepted.
        image_.reset();
        forgetDroppedImage();
        prompts_.critical(this, caption, fileErrorText(e));
        return LoadOutcome::Unreadable;
    }
    image_ = result.image ? std::make_shared<const LoadedImage>(std::move(*result.image)) : nullptr;
    showLoadResult(status_, env_.clock(), result);
    if (!result.accepted) {
        forgetDroppedImage();
        prompts_.information(this, caption, QString::fromLatin1(kRefusedBox));
        return LoadOutcome::Refused;
    }

    prompts_.information(this, caption, QString::fromLatin1(kLoadedBox));
    // What the loader posted comes before the window's own lines.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    log_->appendOwnLine(QString::fromLatin1(kLoadedLine));
    log_->appendOwnLine(pathForDisplay(path));
    log_->appendOwnLine(QString::fromLatin1(kClickStartLine));
    start_->setEnabled(true);
    return LoadOutcome::Accepted;
}

void CQuellonDlg::forgetDroppedImage() {
    if (image_) return;
    // The reports of the earlier load first, so that none lands after this.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    start_->setEnabled(false);
    // A file refused only for its body has shown its own texts, as it should;
    // any other texts there belong to the file that is gone.
    if (!fileTextsShown_) {
        fileVersion_->clear();
        description_->clear();
    }
    resetProgressBar(*progress_);
    throughput_->setImage(0, 0);
}

bool CQuellonDlg::startUpgrade() {
    if (!worker_ || !image_ || closed_ || runInProgress()) return false;
    // Disabled here, not only by the run, so that a double click cannot queue
    // a second run, and no file can be loaded under a queued one.
    start_->setEnabled(false);
    openFile_->setEnabled(false);
    cancel_->setEnabled(true);
    ++pendingRuns_;
    // The bar starts again from nothing; the run's state is new with each run.
    status_.postProgressPos(0);
    worker_->postStartUpgrade(midiApi_.toStdString(), image_);
    return true;
}

void CQuellonDlg::cancelClicked() {
    if (worker_) worker_->requestCancel();
}

void CQuellonDlg::onWorkerRunFinished(int outcome) {
    if (pendingRuns_ > 0 && --pendingRuns_ == 0) {
        openFile_->setEnabled(true);
        cancel_->setEnabled(false);
        throughput_->stop();
        // Whether to close mid-run is no longer a question.
        prompts_.dismissQuestion();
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
        if (closed_) return;
        closed_ = true;
        status_.detach();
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
    if (!worker_->wait(static_cast<unsigned long>(kWorkerFinishGrace.count())))
        workerAbandoned_ = true;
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
    if (aboutInContextMenu()) {
        menu->addAction(aboutAction_);
        menu->addSeparator();
    }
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

void CQuellonDlg::contextMenuEvent(QContextMenuEvent* e) {
    std::unique_ptr<QMenu> menu(createWindowMenu(this));
    menu->exec(e->globalPos());
}

QString CQuellonDlg::droppedFile(const QMimeData* mime) const {
    if (!mime || runInProgress() || closed_) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const QString path = urls.front().toLocalFile();
    return QFileInfo(path).suffix().compare("bin", Qt::CaseInsensitive) == 0 ? path : QString();
}

void CQuellonDlg::dragEnterEvent(QDragEnterEvent* e) {
    if (!droppedFile(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void CQuellonDlg::dropEvent(QDropEvent* e) {
    const QString path = droppedFile(e->mimeData());
    if (path.isEmpty()) return;
    e->acceptProposedAction();
    // The load shows message boxes; the platform's drag must end first.
    QTimer::singleShot(0, this, [this, path] { loadFile(path); });
}

void CQuellonDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!aboutInstalled_) {
        aboutInstalled_ = true;
        installAboutItem(*this, *aboutAction_);
    }
}

}  // namespace vantrel
