/*
 * The main upgrade window, over a presenter that holds the run's logic. The window lays out its
 * controls in dialog units and forwards clicks, drops and loads to presenter_. presenter_ then
 * calls back through the methods here to set log lines, progress, box texts and enabled buttons,
 * and to choose files and show boxes. Every dialog and box goes through prompts_, so a scripted
 * run can answer them. Every close passes through done(), where the presenter can refuse it. The
 * window's menu sets the MIDI API, a pinned device output and whether to verify after an update.
 */
#include "app/quellon_dlg.h"

#include <QAction>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/dialog_controls.h"
#include "app/log_list.h"
#include "app/native_path.h"
#include "app/prompts.h"
#include "app/run_environment.h"
#include "app/system_menu.h"
#include "app/throughput_label.h"

namespace vantrel {

namespace {

// The window's size in dialog units. Take a font whose alphabet measures 312 pixels and whose
// height is 13: charWidth is (312/26+1)/2 = 6. The width is then (318*6+2)/4 = 477 pixels and the
// height (212*13+4)/8 = 345.
constexpr int kWidthUnits = 318;
constexpr int kHeightUnits = 212;

// Each rect is x, y, width and height in dialog units. Some overlap: the description label and box
// lie over the log's top.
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

// QProgressBar takes int, so values above INT_MAX are held at INT_MAX rather than wrapping
// negative: 3000000000 becomes 2147483647.
int clampToInt(std::uint32_t value) {
    return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

// The presenter's texts are read as UTF-8.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// No maximise button among these hints; the size is fixed in buildControls anyway.
CQuellonDlg::CQuellonDlg(RunEnvironment& env, Prompts& prompts, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      env_(env),
      prompts_(prompts),
      icon_(appIcon()),
      presenter_(*this, *this, env) {
    setWindowTitle(QString::fromLatin1(kMainCaption));
    setWindowIcon(icon_);
    // Without it, dragEnterEvent and dropEvent are never called.
    setAcceptDrops(true);
    // The controls come first, so any call back the presenter makes while initialising finds them
    // in place.
    buildControls();
    presenter_.initialise();
}

CQuellonDlg::~CQuellonDlg() = default;

void CQuellonDlg::buildControls() {
    const DialogUnits units(fontMetrics());
    // Controls sit at absolute positions, so the window cannot be resized.
    setFixedSize(units.toPixels(kWidthUnits, kHeightUnits));

    staticText(this, "Device Firmware Ver:", units, kDeviceVersionLabelRect, Qt::AlignRight);
    staticText(this, "File Ver:", units, kFileVersionLabelRect, Qt::AlignRight);
    deviceVersion_ = readOnlyBox(this, "deviceVersion", units, kDeviceVersionRect);
    fileVersion_ = readOnlyBox(this, "fileVersion", units, kFileVersionRect);
    staticText(this, "Step 1:", units, kStep1Rect);
    staticText(this, "Step 2:", units, kStep2Rect);
    openFile_ = pushButton(this, "openFile", "Open File", units, kOpenFileRect);
    start_ = pushButton(this, "start", "Start", units, kStartRect);
    cancel_ = pushButton(this, "cancel", "Cancel", units, kCancelRect);
    descriptionLabel_ = staticText(this, "File Descripe:", units, kDescriptionLabelRect);
    descriptionLabel_->setObjectName("descriptionLabel");
    descriptionLabel_->hide();
    description_ = readOnlyBox(this, "description", units, kDescriptionRect);
    description_->hide();
    staticText(this, "Pregress:", units, kProgressLabelRect);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    progress_->setGeometry(units.toPixels(kProgressRect));
    throughput_ = new ThroughputLabel(this);
    throughput_->setGeometry(units.toPixels(kThroughputRect));
    staticText(this, "LOG:", units, kLogLabelRect);
    // The log gets the same prompts_, so Save Log's dialog and error box are scripted along with
    // the window's.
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
    // Focus starts on a read-only box, not a button, so Enter before any click reaches accept() in
    // keyPressEvent.
    deviceVersion_->setFocus();

    connect(openFile_, &QPushButton::clicked, this, [this] { presenter_.openFileClicked(); });
    connect(start_, &QPushButton::clicked, this, [this] { presenter_.startUpgrade(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { presenter_.cancelClicked(); });
    // Every line the log takes, the window's own or reported, is passed on; an autostarted run
    // prints them to standard output.
    connect(log_, &LogList::lineAdded, this, &CQuellonDlg::logLineAdded);

    // Made here but put in the system menu only on first show; the context menu also takes it when
    // aboutInContextMenu() says so.
    aboutAction_ = new QAction(QString::fromLatin1(kAboutMenuText), this);
    connect(aboutAction_, &QAction::triggered, this, &CQuellonDlg::showAbout);
}

// A queued call carries presenter_.drain() to the window's thread, to run from its event loop
// whichever thread woke it.
void CQuellonDlg::wake() {
    // Any thread; a call queued to a window that is gone is dropped with it.
    QMetaObject::invokeMethod(
        this, [this] { presenter_.drain(); }, Qt::QueuedConnection);
}

void CQuellonDlg::appendLogLine(const std::string& line, bool select) {
    if (select)
        log_->addReportedLine(qt(line));
    else
        log_->appendOwnLine(qt(line));
}

// Range before value: the position is checked against the new maximum, and QProgressBar ignores a
// value outside its range.
void CQuellonDlg::setProgress(const ProgressView& progress) {
    progress_->setRange(0, clampToInt(progress.max));
    progress_->setValue(clampToInt(progress.pos));
    if (progress.text.empty()) {
        progress_->setTextVisible(false);
        return;
    }
    // Shown as it stands: the text has no '%' for Qt to take as a field.
    progress_->setFormat(qt(progress.text));
    progress_->setTextVisible(true);
}

void CQuellonDlg::setRateText(const std::string& text) {
    throughput_->setText(qt(text));
}

void CQuellonDlg::setBoxText(TextBox box, const std::string& text) {
    switch (box) {
        case TextBox::DeviceVersion:
            deviceVersion_->setText(qt(text));
            break;
        case TextBox::FileVersion:
            fileVersion_->setText(qt(text));
            break;
        case TextBox::Description:
            description_->setText(qt(text));
            break;
    }
}

void CQuellonDlg::setEnabled(Control control, bool enabled) {
    switch (control) {
        case Control::OpenFile:
            openFile_->setEnabled(enabled);
            break;
        case Control::Start:
            start_->setEnabled(enabled);
            break;
        case Control::Cancel:
            cancel_->setEnabled(enabled);
            break;
    }
}

// nullopt when the dialog is cancelled. An empty folder gives an empty start, which leaves the
// starting folder to the dialog.
std::optional<std::filesystem::path> CQuellonDlg::chooseFile(const std::filesystem::path& folder) {
    const QString filter =
        QStringLiteral("%1;;%2").arg(QLatin1String(kBinFilter), QLatin1String(kAllFilesFilter));
    const QString start =
        folder.empty() ? QString()
                       : QDir::fromNativeSeparators(QString::fromStdU16String(folder.u16string()));
    const QString path = prompts_.getOpenFileName(this, start, filter);
    if (path.isEmpty()) return std::nullopt;
    // The log's Save starts where the file came from.
    log_->setSaveFolder(QFileInfo(path).absolutePath());
    return toFilesystemPath(path);
}

// The save folder follows the loaded file only when no run is going and the presenter is not
// closed. Whatever else, the load itself is always handed to the presenter, whose outcome is
// returned.
LoadOutcome CQuellonDlg::loadFile(const QString& path) {
    if (!runInProgress() && !presenter_.closed())
        log_->setSaveFolder(QFileInfo(path).absolutePath());
    return presenter_.loadFile(toFilesystemPath(path));
}

void CQuellonDlg::showBox(BoxKind kind, const std::string& caption, const std::string& text) {
    if (kind == BoxKind::Error)
        prompts_.critical(this, qt(caption), qt(text));
    else
        prompts_.information(this, qt(caption), qt(text));
}

bool CQuellonDlg::ask(const std::string& caption, const std::string& text) {
    return prompts_.question(this, qt(caption), qt(text));
}

void CQuellonDlg::dismissQuestion() {
    prompts_.dismissQuestion();
}

void CQuellonDlg::showAbout() {
    CAboutDlg about(this);
    about.exec();
}

// Escape, the close button, Enter's accept() and autostart's done() all end here. When
// presenter_.close() returns false, the window stays open and the result is dropped.
void CQuellonDlg::done(int result) {
    if (!presenter_.close()) return;
    QDialog::done(result);
}

// Return, or Enter with or without the keypad flag, clicks the focused button when it is enabled
// and does nothing on a disabled one. On any other control it accepts. QDialog's own
// default-button handling never sees these keys.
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
    // One checkable action per API the environment lists; the group keeps them exclusive, and the
    // current API is checked.
    QMenu* apis = menu->addMenu(tr("MIDI API"));
    auto* group = new QActionGroup(apis);
    for (const std::string& api : env_.midiApis()) {
        const QString name = QString::fromStdString(api);
        QAction* action = apis->addAction(name);
        action->setCheckable(true);
        action->setChecked(name == midiApi());
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] { setMidiApi(name); });
    }
    // The device's output, for a machine with more MIDI ports than a run
    // probes (or to write one device of several).
    QMenu* outputs = menu->addMenu(tr("Device output"));
    auto* outputGroup = new QActionGroup(outputs);
    // Adds one exclusive output choice; triggering it pins that name in the presenter, and an
    // empty name stands for Any.
    const auto pick = [this, outputs, outputGroup](const QString& text, const std::string& name) {
        QAction* action = outputs->addAction(text);
        action->setCheckable(true);
        action->setChecked(name == presenter_.pinnedOutput());
        outputGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] { presenter_.setPinnedOutput(name); });
    };
    pick(tr("Any (the first device of the file's model that answers)"), {});
    std::vector<std::string> names = presenter_.outputsToPick();
    // One picked earlier stays on the list while it is away (unplugged).
    const std::string& picked = presenter_.pinnedOutput();
    // With outputs A and B listed and C pinned, the menu reads Any, a separator, A, B, C.
    if (!picked.empty() && std::find(names.begin(), names.end(), picked) == names.end())
        names.push_back(picked);
    if (!names.empty()) outputs->addSeparator();
    for (const std::string& name : names) pick(QString::fromStdString(name), name);
    QAction* verify = menu->addAction(tr("Verify after the update"));
    verify->setCheckable(true);
    verify->setChecked(verifyAfterUpdate());
    verify->setToolTip(tr("After \"Update Complete!\", wait for the device to be switched off "
                          "and on and check the version it then reports"));
    connect(verify, &QAction::toggled, this, [this](bool on) { setVerifyAfterUpdate(on); });
    return menu;
}

void CQuellonDlg::contextMenuEvent(QContextMenuEvent* e) {
    // The menu is deleted as soon as exec() returns.
    std::unique_ptr<QMenu> menu(createWindowMenu(this));
    menu->exec(e->globalPos());
}

// The first URL's local path, and only when every URL is local and the presenter accepts the
// files. Any refusal gives an empty text.
QString CQuellonDlg::droppedFile(const QMimeData* mime) const {
    if (!mime) return {};
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) return {};
        files.push_back(toFilesystemPath(url.toLocalFile()));
    }
    if (!presenter_.droppedFile(files)) return {};
    return mime->urls().front().toLocalFile();
}

// The drag is accepted only for a file the presenter would take; the same check runs again on the
// drop.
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
    // Later show events, such as a restore after minimising, do not add the item again.
    if (!aboutInstalled_) {
        aboutInstalled_ = true;
        installAboutItem(*this, *aboutAction_);
    }
}

}  // namespace vantrel
