#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/dialog_presenter.h"

namespace vantrel::win32 {

// Sent (posted) to the main window to drain the report channel.
inline constexpr UINT WM_DRAIN_REPORTS = WM_APP + 1;
// Posted once the window shows, to open the file named on the command line.
inline constexpr UINT WM_OPEN_GIVEN_FILE = WM_APP + 2;

struct WindowOptions {
    std::string api = "auto";
    // Opened once the window shows; empty: none.
    std::filesystem::path file;
    // After a complete update, wait for the device's restart and check the
    // version it then reports (the user switches it off and on anyway).
    bool verifyAfterUpdate = true;
};

// The main window on Win32: the dialog template IDD_MAIN run modally, a thin
// view over DialogPresenter. It draws what it is told with the controls'
// own messages, asks the user with the system's boxes and file dialog, and
// forwards clicks, Esc and Enter, the system menu and dropped files.
class MainWindow final : private DialogView, private UiWaker {
public:
    MainWindow(HINSTANCE instance, RunEnvironment& env, WindowOptions options);
    ~MainWindow() override;

    // Runs the window until it closes. False when it could not be made.
    bool run();
    // True when closing could not stop the worker in time (see
    // DialogPresenter::workerAbandoned): the process must end without
    // destroying this window.
    bool workerAbandoned() const;

private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void initialise();
    void command(int id, int code);
    // The window's own menu (right click, or Shift+F10): the device's output
    // and verify after the update. `where` as WM_CONTEXTMENU gives it.
    void showWindowMenu(LPARAM where);
    void drop(HDROP drop);
    void tryClose();
    // The count of packets and the rate share the line above the log.
    void showProgressLine();
    HWND item(int id) const { return GetDlgItem(hwnd_, id); }

    // DialogView
    void appendLogLine(const std::string& line, bool select) override;
    void setProgress(const ProgressView& progress) override;
    void setRateText(const std::string& text) override;
    void setBoxText(TextBox box, const std::string& text) override;
    void setEnabled(Control control, bool enabled) override;
    std::optional<std::filesystem::path> chooseFile(const std::filesystem::path& folder) override;
    void showBox(BoxKind kind, const std::string& caption, const std::string& text) override;
    bool ask(const std::string& caption, const std::string& text) override;
    void dismissQuestion() override;
    void showAbout() override;
    // UiWaker: any thread.
    void wake() override;

    HINSTANCE instance_;
    RunEnvironment& env_;
    WindowOptions options_;
    std::atomic<HWND> target_{nullptr};
    HWND hwnd_ = nullptr;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    // The question box while it is open, for dismissQuestion().
    bool asking_ = false;
    std::string progressText_;
    std::string rateText_;
    std::unique_ptr<DialogPresenter> presenter_;
};

// UTF-8 and the system's UTF-16, both ways.
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace vantrel::win32
