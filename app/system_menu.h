#pragma once

#include "app/dialog_texts.h"

class QAction;

namespace vantrel {

class CQuellonDlg;

// Where the About item lives. On Windows it is the window's system-menu item
// it has always been, and its command reaches CQuellonDlg::onSysCommand.
// Elsewhere there is no system menu to hold it: the window's context menu
// shows `about` and F1 triggers it.
// Called once, when the window is first shown and has its native handle.
void installAboutItem(CQuellonDlg& window, QAction& about);

// True where the About item belongs in the window's context menu.
bool aboutInContextMenu();

}  // namespace vantrel
