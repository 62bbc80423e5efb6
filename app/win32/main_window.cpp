/*
 * Runs the Win32 main dialog as the view and waker of a DialogPresenter, and holds the UTF-8 and
 * UTF-16 conversions it draws text with. dialogProc ties the dialog to its MainWindow at
 * WM_INITDIALOG, initialise then makes the presenter, and handle passes clicks, menu commands,
 * drops and posted messages on to it. The presenter answers through the DialogView methods. Other
 * threads reach the window only through wake, which posts WM_DRAIN_REPORTS to the handle in
 * target_, so reports are drained on the window's thread.
 */
#include "app/win32/main_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <vector>

#include "app/run_environment.h"
#include "app/win32/resource.h"

namespace vantrel::win32 {

namespace {

// What GetOpenFileName may hand back: the longest path Windows takes.
constexpr DWORD kPathBufferChars = 32768;
// Pairs of shown name and pattern, each ending in a null; the literal's own terminator adds the
// second null that ends the list, which GetOpenFileName needs.
constexpr wchar_t kBinFilterSpec[] = L"Bin Files (*.bin)\0*.bin\0All Files (*.*)\0*.*\0";

// The About box closes on OK or Cancel and returns that button as its result; TRUE from
// WM_INITDIALOG lets the system place the focus.
INT_PTR CALLBACK aboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(hwnd, LOWORD(wParam));
                return TRUE;
            }
            break;
    }
    return FALSE;
}

// The open question box, for closing it when what it asked about is over.
BOOL CALLBACK closeQuestion(HWND hwnd, LPARAM owner) {
    wchar_t className[16] = {};
    GetClassNameW(hwnd, className, 16);
    // Only a box of the dialog class that the main window owns counts; posting IDNO makes it
    // return No, so ask() gives false, and returning FALSE stops the enumeration at the first
    // match.
    if (GetWindow(hwnd, GW_OWNER) == reinterpret_cast<HWND>(owner) &&
        std::wstring(className) == L"#32770") {
        PostMessageW(hwnd, WM_COMMAND, IDNO, 0);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// The first call measures the result in UTF-16 units and the second fills it; a conversion that
// fails reports zero, which gives an empty string.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

MainWindow::MainWindow(HINSTANCE instance, RunEnvironment& env, WindowOptions options)
    : instance_(instance), env_(env), options_(std::move(options)) {
    // Both sizes come from one icon resource, read at the system's large and small icon metrics.
    bigIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

MainWindow::~MainWindow() {
    // A worker that would not stop still uses the presenter: the caller
    // ends the process instead (workerAbandoned()).
    if (presenter_ && presenter_->workerAbandoned()) (void)presenter_.release();
    if (bigIcon_) DestroyIcon(bigIcon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
}

bool MainWindow::workerAbandoned() const {
    return presenter_ && presenter_->workerAbandoned();
}

// DialogBoxParamW blocks until EndDialog and returns -1 only when the dialog could not be made;
// `this` rides in its last argument to WM_INITDIALOG.
bool MainWindow::run() {
    const INT_PTR result = DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                           &MainWindow::dialogProc, reinterpret_cast<LPARAM>(this));
    return result != -1;
}

INT_PTR CALLBACK MainWindow::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // lParam is the `this` given to DialogBoxParamW; storing it in DWLP_USER lets every later
        // message find the instance.
        auto* self = reinterpret_cast<MainWindow*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
        self->initialise();
        // The focus goes to the first tab stop, the device-version box.
        return TRUE;
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no instance and get the default handling.
    return self ? self->handle(message, wParam, lParam) : FALSE;
}

void MainWindow::initialise() {
    // The About item is added only when its string resource loads; its command comes back as
    // WM_SYSCOMMAND.
    if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
        wchar_t text[128] = {};
        if (LoadStringW(instance_, IDS_ABOUT_MENU, text, 128) > 0) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUT, text);
        }
    }
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    // target_ is set before the presenter exists, so a wake() during presenter setup already finds
    // the window.
    target_.store(hwnd_);
    DialogView& view = *this;
    UiWaker& waker = *this;
    presenter_ = std::make_unique<DialogPresenter>(view, waker, env_);
    presenter_->setMidiApi(options_.api);
    presenter_->setVerifyAfterUpdate(options_.verifyAfterUpdate);
    presenter_->initialise();
    // Posting defers the load until the modal loop picks the message up, after WM_INITDIALOG has
    // returned.
    if (!options_.file.empty()) PostMessageW(hwnd_, WM_OPEN_GIVEN_FILE, 0, 0);
}

void MainWindow::wake() {
    // A window that has gone takes no posts; the reports go with it.
    if (HWND target = target_.load()) PostMessageW(target, WM_DRAIN_REPORTS, 0, 0);
}

INT_PTR MainWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // Until initialise() has made the presenter, every message gets the default handling.
    if (!presenter_) return FALSE;
    switch (message) {
        case WM_DRAIN_REPORTS:
            presenter_->drain();
            return TRUE;
        case WM_OPEN_GIVEN_FILE:
            // Once the window shows: the load's box belongs over it.
            presenter_->loadFile(options_.file);
            return TRUE;
        case WM_COMMAND:
            command(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_SYSCOMMAND:
            // The presenter says whether it took the command; TRUE with DWLP_MSGRESULT 0 marks it
            // handled, while FALSE leaves moving, sizing and the rest to the default handling.
            if (presenter_->onSysCommand(static_cast<unsigned>(wParam))) {
                SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        case WM_DROPFILES:
            drop(reinterpret_cast<HDROP>(wParam));
            return TRUE;
        case WM_CONTEXTMENU:
            showWindowMenu(lParam);
            return TRUE;
        case WM_QUERYDRAGICON:
            // For this message a dialog procedure's return value is the answer itself: the icon
            // shown while the minimised window is dragged.
            return reinterpret_cast<INT_PTR>(bigIcon_);
        case WM_DPICHANGED: {
            // The system scales the template's controls and fonts; the
            // window takes the place it suggests.
            const RECT* r = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return TRUE;
        }
        case WM_DESTROY:
            target_.store(nullptr);
            return FALSE;
    }
    return FALSE;
}

void MainWindow::command(int id, int code) {
    switch (id) {
        case IDC_OPEN_FILE:
            // Only BN_CLICKED counts; any other notification code from the buttons is ignored.
            if (code == BN_CLICKED) presenter_->openFileClicked();
            break;
        case IDC_START:
            if (code == BN_CLICKED) presenter_->startUpgrade();
            break;
        case IDC_CANCEL_RUN:
            if (code == BN_CLICKED) presenter_->cancelClicked();
            break;
        // Esc, the close box and Alt+F4 come as IDCANCEL; Enter away from a
        // push button as IDOK, since the window has no default button.
        case IDOK:
        case IDCANCEL:
            tryClose();
            break;
    }
}

void MainWindow::showWindowMenu(LPARAM where) {
    // Item numbers of this menu only: TrackPopupMenu returns the one chosen.
    constexpr UINT kAnyOutput = 1;
    constexpr UINT kVerify = 2;
    constexpr UINT kFirstOutput = 100;
    std::vector<std::string> names = presenter_->outputsToPick();
    const std::string picked = presenter_->pinnedOutput();
    // One picked earlier stays on the list while it is away (unplugged).
    if (!picked.empty() && std::find(names.begin(), names.end(), picked) == names.end())
        names.push_back(picked);

    HMENU outputs = CreatePopupMenu();
    // Any is checked exactly when nothing is pinned; choosing it pins an empty name.
    AppendMenuW(outputs, MF_STRING | (picked.empty() ? MF_CHECKED : MF_UNCHECKED), kAnyOutput,
                L"Any (the first device of the file's model that answers)");
    if (!names.empty()) AppendMenuW(outputs, MF_SEPARATOR, 0, nullptr);
    // Output i gets item number kFirstOutput + i, so with names {A, B} choosing B returns 101 and
    // pins names[1].
    for (std::size_t i = 0; i < names.size(); ++i)
        AppendMenuW(outputs, MF_STRING | (names[i] == picked ? MF_CHECKED : MF_UNCHECKED),
                    kFirstOutput + i, wide(names[i]).c_str());
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(outputs), L"Device output");
    AppendMenuW(menu,
                MF_STRING | (presenter_->verifyAfterUpdate() ? MF_CHECKED : MF_UNCHECKED),
                kVerify, L"Verify after the update");

    POINT at{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (at.x == -1 && at.y == -1) {
        // From the keyboard: at the window's corner.
        RECT r{};
        GetWindowRect(hwnd_, &r);
        at = {r.left, r.top};
    }
    // TPM_RETURNCMD makes the call return the chosen item number, 0 when dismissed, instead of
    // sending WM_COMMAND; TPM_NONOTIFY keeps the menu's notifications from the dialog.
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd_, nullptr));
    // Its submenu goes with it.
    DestroyMenu(menu);
    // A dismissed menu returns 0, which matches no item; the range test keeps the index into names
    // within bounds.
    if (chosen == kAnyOutput)
        presenter_->setPinnedOutput({});
    else if (chosen == kVerify)
        presenter_->setVerifyAfterUpdate(!presenter_->verifyAfterUpdate());
    else if (chosen >= kFirstOutput && chosen - kFirstOutput < names.size())
        presenter_->setPinnedOutput(names[chosen - kFirstOutput]);
}

void MainWindow::tryClose() {
    // close() can refuse, and then the window stays; otherwise the handle is cleared before
    // EndDialog so no wake() posts to a window that is ending.
    if (!presenter_->close()) return;
    target_.store(nullptr);
    EndDialog(hwnd_, IDOK);
}

void MainWindow::drop(HDROP drop) {
    std::vector<std::filesystem::path> files;
    // The index 0xFFFFFFFF asks for the number of files rather than a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // The length excludes the terminator, so the buffer gets one more character and is then
        // trimmed to the name.
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        std::wstring name(length + 1, L'\0');
        DragQueryFileW(drop, i, name.data(), length + 1);
        name.resize(length);
        files.emplace_back(name);
    }
    DragFinish(drop);
    // The presenter picks at most one of the dropped files to load; with none, nothing happens.
    if (const auto file = presenter_->droppedFile(files)) presenter_->loadFile(*file);
}

void MainWindow::appendLogLine(const std::string& line, bool select) {
    const HWND log = item(IDC_LOG);
    const std::wstring text = wide(line);
    // With select, the last item becomes the selection, which scrolls the list box to it.
    SendMessageW(log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (!select) return;
    const LRESULT count = SendMessageW(log, LB_GETCOUNT, 0, 0);
    SendMessageW(log, LB_SETCURSEL, static_cast<WPARAM>(count - 1), 0);
}

void MainWindow::setProgress(const ProgressView& progress) {
    const HWND bar = item(IDC_PROGRESS);
    // The 32-bit range: an image of more than 65,535 packets still shows
    // its true fraction.
    const auto clamp = [](std::uint32_t v) {
        // PBM_SETRANGE32 and PBM_SETPOS take signed ints, so values are held to 0x7FFFFFFF;
        // 100,000 packets, for example, pass unchanged.
        return static_cast<LPARAM>(std::min<std::uint32_t>(v, 0x7FFFFFFF));
    };
    SendMessageW(bar, PBM_SETRANGE32, 0, clamp(progress.max));
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(clamp(progress.pos)), 0);
    // The text is kept, not shown alone, because it shares IDC_RATE with the rate text.
    progressText_ = progress.text;
    showProgressLine();
}

void MainWindow::setRateText(const std::string& text) {
    rateText_ = text;
    showProgressLine();
}

void MainWindow::showProgressLine() {
    std::string line = progressText_;
    // The comma appears only when both parts are set: "12 of 40" and "3 kB/s" give "12 of 40, 3
    // kB/s", and one alone shows as it is.
    if (!line.empty() && !rateText_.empty()) line += ", ";
    line += rateText_;
    SetWindowTextW(item(IDC_RATE), wide(line).c_str());
}

void MainWindow::setBoxText(TextBox box, const std::string& text) {
    const int id = box == TextBox::DeviceVersion ? IDC_DEVICE_VERSION
                   : box == TextBox::FileVersion ? IDC_FILE_VERSION
                                                 : IDC_DESCRIPTION;
    SetWindowTextW(item(id), wide(text).c_str());
}

void MainWindow::setEnabled(Control control, bool enabled) {
    const int id = control == Control::OpenFile ? IDC_OPEN_FILE
                   : control == Control::Start  ? IDC_START
                                                : IDC_CANCEL_RUN;
    const HWND button = item(id);
    // A button that loses its enabling while it has the focus would leave
    // the keyboard nowhere: the focus moves on first.
    if (!enabled && GetFocus() == button) SendMessageW(hwnd_, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(button, enabled ? TRUE : FALSE);
}

std::optional<std::filesystem::path> MainWindow::chooseFile(const std::filesystem::path& folder) {
    // The zeroed buffer gives the dialog no starting file name; it receives the chosen path, read
    // back up to its first null.
    std::wstring buffer(kPathBufferChars, L'\0');
    const std::wstring initial = folder.wstring();
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = kBinFilterSpec;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = kPathBufferChars;
    ofn.lpstrInitialDir = initial.empty() ? nullptr : initial.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    return std::filesystem::path(buffer.c_str());
}

void MainWindow::showBox(BoxKind kind, const std::string& caption, const std::string& text) {
    MessageBoxW(hwnd_, wide(text).c_str(), wide(caption).c_str(),
                MB_OK | (kind == BoxKind::Error ? MB_ICONERROR : 0));
}

bool MainWindow::ask(const std::string& caption, const std::string& text) {
    // asking_ marks the box as open, so a dismissQuestion() reached from a message handled inside
    // its modal loop can close it.
    asking_ = true;
    // Closing mid-run is the harmful answer, so it must not be the easy one.
    const int answer = MessageBoxW(hwnd_, wide(text).c_str(), wide(caption).c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    asking_ = false;
    return answer == IDYES;
}

void MainWindow::dismissQuestion() {
    // The box is found among this thread's top-level windows by closeQuestion, which answers it
    // with No.
    if (asking_)
        EnumThreadWindows(GetCurrentThreadId(), closeQuestion, reinterpret_cast<LPARAM>(hwnd_));
}

void MainWindow::showAbout() {
    DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_ABOUT), hwnd_, aboutProc, 0);
}

}  // namespace vantrel::win32
