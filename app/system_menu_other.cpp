/*
 * Gives the About action the F1 shortcut, adds it to the window itself, and says it belongs in the
 * context menu.
 */
#include <QAction>
#include <QKeySequence>

#include "app/quellon_dlg.h"
#include "app/system_menu.h"

namespace vantrel {

void installAboutItem(CQuellonDlg& window, QAction& about) {
    about.setShortcut(QKeySequence(Qt::Key_F1));
    about.setShortcutContext(Qt::WindowShortcut);
    window.addAction(&about);
}

bool aboutInContextMenu() {
    return true;
}

}  // namespace vantrel
