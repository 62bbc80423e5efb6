#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QTimer>

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/quellon_dlg.h"
#include "app/system_menu.h"

namespace vantrel {

namespace {

// Takes the About command of the main window's system menu before the
// platform's default handling, and hands it to the window once the platform
// is done with the menu. Owned by the window; leaves with it.
class AboutCommandFilter final : public QObject, public QAbstractNativeEventFilter {
public:
    AboutCommandFilter(CQuellonDlg& window, HWND hwnd)
        : QObject(&window), window_(window), hwnd_(hwnd) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~AboutCommandFilter() override {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->hwnd != hwnd_ || msg->message != WM_SYSCOMMAND) return false;
        const auto command = static_cast<unsigned>(msg->wParam);
        if ((command & 0xFFF0u) != IDM_ABOUT) return false;
        CQuellonDlg* window = &window_;
        QTimer::singleShot(0, window, [window, command] { window->onSysCommand(command); });
        *result = 0;
        return true;
    }

private:
    CQuellonDlg& window_;
    HWND hwnd_;
};

}  // namespace

void installAboutItem(CQuellonDlg& window, QAction&) {
    const HWND hwnd = reinterpret_cast<HWND>(window.winId());
    const HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (!menu) return;
    const std::wstring text = QString::fromLatin1(kAboutMenuText).toStdWString();
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUT, text.c_str());
    new AboutCommandFilter(window, hwnd);
}

bool aboutInContextMenu() {
    return false;
}

}  // namespace vantrel
