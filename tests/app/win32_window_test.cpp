// The Win32 window as a user meets it, under Windows or Wine: the program's
// own window and resources, the WinMM backend, and a simulated device behind
// the fake WinMM driver, all in this process. A driver thread works the
// window with window messages only: drops a firmware file on it, clicks
// Start, waits for the end of the run, reads the log list, the progress bar
// and the boxes, checks the control layout in dialog units and that the
// device got the image byte for byte, takes a picture of the window, opens
// the About box and closes the window. Hooks on the window's thread watch
// the log and answer every box, as a user would.
//
// usage: win32_window_test [--screenshot FILE.bmp]
// Exit code 0 when every check passed; each check prints one line.

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_texts.h"
#include "app/run_environment.h"
#include "app/win32/resource.h"
#include "app/win32/win32_app.h"
#include "sim/device_model.h"
#include "tests/winmm/fake_winmm.h"

namespace {

using namespace std::chrono_literals;
using vantrel::win32::narrow;
using vantrel::win32::wide;

// Every wait is bounded; Wine on a busy machine is slow to make windows.
constexpr std::chrono::seconds kWindowTimeout{60};
constexpr std::chrono::seconds kRunTimeout{120};
constexpr std::size_t kBodySize = 3000;
constexpr std::uint32_t kPackets = (kBodySize + 27) / 28;

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    HWND main = nullptr;
    bool mainGone = false;
    bool startEnabled = false;       // as WM_ENABLE last told the Start button
    std::vector<std::string> lines;  // as LB_ADDSTRING took them
    std::vector<std::string> boxes;  // "caption: text"

    template <typename Pred>
    bool waitFor(std::chrono::seconds timeout, Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(); });
    }
    bool hasLine(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    bool hasBox(const std::string& box) const {
        for (const auto& b : boxes)
            if (b == box) return true;
        return false;
    }
};

Seen seen;
std::vector<std::string> failures;
std::size_t passes = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (ok)
        ++passes;
    else
        failures.push_back(what);
}

std::wstring windowText(HWND hwnd) {
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 512);
    return text;
}

std::wstring className(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

BOOL CALLBACK collectStatics(HWND child, LPARAM out) {
    // Texts only: an icon's static holds its resource number.
    const LONG type = GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK;
    if (className(child) == L"Static" && type != SS_ICON) {
        const std::wstring text = windowText(child);
        if (!text.empty()) *reinterpret_cast<std::wstring*>(out) += text;
    }
    return TRUE;
}

// On the window's thread: every dialog that comes up besides the main
// window is noted and answered as a user would: OK, or Yes to a question.
LRESULT CALLBACK cbtHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_DESTROYWND) {
        std::lock_guard lock(seen.mutex);
        if (seen.main && reinterpret_cast<HWND>(wParam) == seen.main) {
            seen.mainGone = true;
            seen.changed.notify_all();
        }
    }
    if (code == HCBT_ACTIVATE) {
        const HWND hwnd = reinterpret_cast<HWND>(wParam);
        if (className(hwnd) == L"#32770") {
            const std::string caption = narrow(windowText(hwnd));
            std::lock_guard lock(seen.mutex);
            if (!seen.main && caption == vantrel::kMainCaption && !GetWindow(hwnd, GW_OWNER)) {
                seen.main = hwnd;
            } else if (hwnd != seen.main) {
                std::wstring text;
                EnumChildWindows(hwnd, collectStatics, reinterpret_cast<LPARAM>(&text));
                seen.boxes.push_back(caption + ": " + narrow(text));
                const bool question = caption == vantrel::kMainCaption;
                PostMessageW(hwnd, WM_COMMAND, question ? IDYES : IDOK, 0);
            }
            seen.changed.notify_all();
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// On the window's thread: each line the log list is given.
LRESULT CALLBACK callWndHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (msg->message == LB_ADDSTRING && GetDlgCtrlID(msg->hwnd) == IDC_LOG) {
            std::lock_guard lock(seen.mutex);
            seen.lines.push_back(narrow(reinterpret_cast<const wchar_t*>(msg->lParam)));
            seen.changed.notify_all();
        }
        if (msg->message == WM_ENABLE && GetDlgCtrlID(msg->hwnd) == IDC_START) {
            std::lock_guard lock(seen.mutex);
            seen.startEnabled = msg->wParam != 0;
            seen.changed.notify_all();
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A drop of one file, as the shell makes it.
HGLOBAL makeDrop(const std::wstring& path) {
    const std::size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* names = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
    path.copy(names, path.size());
    GlobalUnlock(memory);
    return memory;
}

std::vector<std::uint8_t> patternBody() {
    std::vector<std::uint8_t> body(kBodySize);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return body;
}

void writeFirmware(const std::filesystem::path& path, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes = body;
    for (char c : std::string("ABCDE123\x01\x02ZMerl", 15))
        bytes.push_back(static_cast<std::uint8_t>(c));
    std::FILE* f = _wfopen(path.c_str(), L"wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The window, frame and all, as a 24-bit BMP file. Taken from the window's
// own device context, which holds what it has drawn, rather than from the
// screen, which may not have been given the last of it yet.
bool savePicture(HWND hwnd, const std::filesystem::path& path) {
    RedrawWindow(hwnd, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME | RDW_ERASE);
    // A message sent to the window's thread returns once it has dealt with
    // everything sent before, the painting among it.
    SendMessageW(hwnd, WM_NULL, 0, 0);
    GdiFlush();
    RECT r{};
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetWindowDC(hwnd);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY) != FALSE;
    GdiFlush();
    const DWORD rowBytes = ((static_cast<DWORD>(w) * 3 + 3) / 4) * 4;
    const DWORD imageBytes = rowBytes * static_cast<DWORD>(h);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + imageBytes;
    bool written = false;
    if (std::FILE* f = _wfopen(path.c_str(), L"wb")) {
        written = std::fwrite(&file, sizeof file, 1, f) == 1 &&
                  std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f) == 1 &&
                  std::fwrite(bits, 1, imageBytes, f) == imageBytes;
        std::fclose(f);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(hwnd, screen);
    return copied && written;
}

struct Placed {
    int id;
    RECT units;  // left, top, width, height in dialog units
};

// Where each control sits, in the dialog units of the window's template.
const Placed kLayout[] = {
    {IDC_DEVICE_VERSION, {98, 8, 57, 18}}, {IDC_FILE_VERSION, {98, 33, 57, 18}},
    {IDC_OPEN_FILE, {231, 7, 63, 18}},     {IDC_START, {231, 31, 63, 18}},
    {IDC_CANCEL_RUN, {231, 53, 63, 16}},   {IDC_DESCRIPTION, {71, 95, 230, 13}},
    {IDC_PROGRESS, {7, 74, 304, 14}},      {IDC_LOG, {7, 99, 304, 106}},
};

void checkLayout(HWND main) {
    RECT client{0, 0, 318, 212};
    MapDialogRect(main, &client);
    RECT actual{};
    GetClientRect(main, &actual);
    check(actual.right == client.right && actual.bottom == client.bottom,
          "the window is 318 x 212 dialog units (" + std::to_string(actual.right) + " x " +
              std::to_string(actual.bottom) + " pixels)");
    for (const Placed& p : kLayout) {
        // The dialog manager converts the position and the size each on
        // its own, as MapDialogRect converts each of the four fields.
        RECT want = p.units;
        MapDialogRect(main, &want);
        RECT got{};
        GetWindowRect(GetDlgItem(main, p.id), &got);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&got), 2);
        const RECT placed{got.left, got.top, got.right - got.left, got.bottom - got.top};
        check(EqualRect(&want, &placed) != FALSE,
              "control " + std::to_string(p.id) + " sits at its place in dialog units (" +
                  std::to_string(placed.left) + ", " + std::to_string(placed.top) + ", " +
                  std::to_string(placed.right) + " x " + std::to_string(placed.bottom) +
                  " pixels)");
    }
    check(!IsWindowVisible(GetDlgItem(main, IDC_DESCRIPTION)) &&
              !IsWindowVisible(GetDlgItem(main, IDC_DESCRIPTION_LABEL)),
          "the description box and its label are hidden");
}

std::vector<std::string> logLines(HWND log) {
    std::vector<std::string> out;
    const LRESULT count = SendMessageW(log, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        std::wstring text(static_cast<std::size_t>(SendMessageW(log, LB_GETTEXTLEN, i, 0)) + 1,
                          L'\0');
        SendMessageW(log, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(text.size() - 1);
        out.push_back(narrow(text));
    }
    return out;
}

void drive(const std::filesystem::path& firmware, const std::vector<std::uint8_t>& body,
           const std::filesystem::path& screenshot) {
    HWND main = nullptr;
    if (!seen.waitFor(kWindowTimeout, [] { return seen.main != nullptr; })) {
        check(false, "the main window came up");
        return;
    }
    {
        std::lock_guard lock(seen.mutex);
        main = seen.main;
    }
    check(true, "the main window came up");
    check(seen.waitFor(kWindowTimeout, [] { return seen.hasLine(vantrel::kFirstLine); }),
          "the log starts with \"Please Open a bin file.\"");
    check(!IsWindowEnabled(GetDlgItem(main, IDC_START)), "Start is disabled before a file");
    checkLayout(main);

    HMENU menu = GetSystemMenu(main, FALSE);
    const int items = menu ? GetMenuItemCount(menu) : 0;
    wchar_t about[64] = {};
    if (items > 0) GetMenuStringW(menu, static_cast<UINT>(items - 1), about, 64, MF_BYPOSITION);
    check(narrow(about) == vantrel::kAboutMenuText, "the system menu ends with the About item");

    PostMessageW(main, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop(firmware.wstring())), 0);
    check(seen.waitFor(kWindowTimeout, [] { return seen.hasLine(vantrel::kClickStartLine); }),
          "a dropped file is loaded");
    {
        std::lock_guard lock(seen.mutex);
        check(seen.hasBox("Open File: File Loaded OK!"), "the box says \"File Loaded OK!\"");
    }
    check(seen.waitFor(kWindowTimeout, [] { return seen.startEnabled; }),
          "Start is enabled after the load");
    check(windowText(GetDlgItem(main, IDC_FILE_VERSION)) == L"V1.23",
          "the file version shows V1.23");

    PostMessageW(GetDlgItem(main, IDC_START), BM_CLICK, 0, 0);
    // The run's figures come last, after its prescribed lines.
    check(seen.waitFor(kRunTimeout,
                       [] {
                           return seen.hasLine("The End!") && !seen.lines.empty() &&
                                  seen.lines.back().rfind("Updated: ", 0) == 0;
                       }),
          "the run ends with its summary");

    const HWND log = GetDlgItem(main, IDC_LOG);
    const std::vector<std::string> lines = logLines(log);
    const auto find = [&lines](const std::string& l) {
        for (const auto& x : lines)
            if (x == l) return true;
        return false;
    };
    check(find("Finding MIDI device...") && find("Success to find midi in out device!") &&
              find("Flash writing") && find("Update Complete!") &&
              find("Please turn off the power and restart!"),
          "the log list holds the run's lines");
    check(lines.size() >= 2 && lines[lines.size() - 2] == "The End!" &&
              lines.back().rfind("Updated: ", 0) == 0,
          "the log list ends with \"The End!\" and the summary");
    check(SendMessageW(log, LB_GETCURSEL, 0, 0) == static_cast<LRESULT>(lines.size()) - 1,
          "the last line is the selected one");
    const HWND bar = GetDlgItem(main, IDC_PROGRESS);
    const auto pos = static_cast<std::uint32_t>(SendMessageW(bar, PBM_GETPOS, 0, 0));
    const auto max = static_cast<std::uint32_t>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
    check(pos == kPackets && max == kPackets,
          "the progress bar is full: " + std::to_string(pos) + " of " + std::to_string(max));
    check(narrow(windowText(GetDlgItem(main, IDC_RATE))) ==
              std::to_string(kPackets) + " / " + std::to_string(kPackets) + " packets",
          "the count of packets above the log");
    check(windowText(GetDlgItem(main, IDC_DEVICE_VERSION)) == L"1.01",
          "the device version shows 1.01");
    check(IsWindowEnabled(GetDlgItem(main, IDC_START)) &&
              IsWindowEnabled(GetDlgItem(main, IDC_OPEN_FILE)) &&
              !IsWindowEnabled(GetDlgItem(main, IDC_CANCEL_RUN)),
          "Start and Open File are enabled again, Cancel is not");

    bool exact = false;
    vantrel::fakewinmm::FakeDriver::instance().inspectDevice(
        0, [&](const vantrel::DeviceModel& device) {
            exact = device.stats().complete && device.image() == body;
        });
    check(exact, "the device received the image byte for byte");

    if (!screenshot.empty()) check(savePicture(main, screenshot), "the window's picture is saved");

    PostMessageW(main, WM_SYSCOMMAND, vantrel::IDM_ABOUT, 0);
    check(seen.waitFor(kWindowTimeout,
                       [] {
                           return seen.hasBox(std::string(vantrel::kAboutCaption) + ": " +
                                              vantrel::kAboutText);
                       }),
          "the system menu's About command opens the About box");
    {
        std::lock_guard lock(seen.mutex);
        for (const auto& box : seen.boxes) std::printf("box: %s\n", box.c_str());
    }

    // Enter on the log list, which is no push button: the window ends.
    SendMessageW(main, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(log), TRUE);
    PostMessageW(log, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(log, WM_KEYUP, VK_RETURN, 0);
    check(seen.waitFor(kWindowTimeout, [] { return seen.mainGone; }),
          "Enter on the log list closes the window");
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path screenshot;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot") screenshot = argv[i + 1];

    auto& driver = vantrel::fakewinmm::FakeDriver::instance();
    driver.reset({.playTime = 300us});
    // Another program's busy input before the device's, and an output that
    // hears nobody: the device is found among others.
    driver.addInput({L"Busy In", MMSYSERR_ALLOCATED});
    driver.addOutput({L"Nobody"});
    const unsigned in = driver.addInput({L"Vantrel Device"});
    const unsigned out = driver.addOutput({L"Vantrel Device"});
    vantrel::DeviceConfig config;
    config.normalAnswers = 1;
    config.rebootDelay = 200ms;
    config.resendEvery = 7;
    driver.attachDevice(config, out, in);

    const auto folder = std::filesystem::temp_directory_path() / "vantrel-win32-window-test";
    std::filesystem::create_directories(folder);
    const auto firmware = folder / L"firmware \u00e9.bin";
    const auto body = patternBody();
    writeFirmware(firmware, body);

    HHOOK cbt = SetWindowsHookExW(WH_CBT, cbtHook, nullptr, GetCurrentThreadId());
    HHOOK calls = SetWindowsHookExW(WH_CALLWNDPROC, callWndHook, nullptr, GetCurrentThreadId());
    check(cbt && calls, "the hooks are set");

    std::thread user([&] {
        drive(firmware, body, screenshot);
        HWND main = nullptr;
        {
            std::lock_guard lock(seen.mutex);
            if (!seen.mainGone) main = seen.main;
        }
        // Still there after a check failed: the window's cancel command ends it.
        if (main) PostMessageW(main, WM_COMMAND, IDCANCEL, 0);
    });

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    vantrel::SystemEnvironment env;
    vantrel::win32::WindowOptions options;
    // The simulated device does not restart: nothing to verify.
    options.verifyAfterUpdate = false;
    const int code = vantrel::win32::runMainWindow(GetModuleHandleW(nullptr), env, options);
    user.join();
    check(code == 0, "the window ended with exit code 0");
    UnhookWindowsHookEx(cbt);
    UnhookWindowsHookEx(calls);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::printf("%zu passed, %zu failed\n", passes, failures.size());
    return failures.empty() ? 0 : 1;
}
