/*
 * Builds the About box as a fixed-size dialog with an icon, a plain-text label and an OK button.
 * The dialog and each control are sized in dialog units, which are turned into pixels from the
 * dialog's own font, so the layout grows with that font. OK is the default button and has the
 * focus, so Enter or a click accepts the dialog.
 */
#include "app/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/app_icon.h"
#include "app/dialog_units.h"

namespace vantrel {

namespace {
constexpr int kWidthUnits = 258;
constexpr int kHeightUnits = 55;
constexpr DluRect kIconRect{11, 17, 21, 21};
constexpr DluRect kTextRect{40, 10, 119, 8};
constexpr DluRect kOkRect{201, 7, 50, 16};
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromLatin1(kAboutCaption));
    const QIcon icon = appIcon();
    setWindowIcon(icon);

    // This is built from fontMetrics(), so every pixel size below follows the dialog's font, and
    // it must exist before any geometry is set.
    const DialogUnits units(fontMetrics());
    setFixedSize(units.toPixels(kWidthUnits, kHeightUnits));

    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName("aboutIcon");
    const QRect iconRect = units.toPixels(kIconRect);
    iconLabel->setGeometry(iconRect);
    // The pixmap is asked for at the label's pixel size, so QIcon picks or scales from the 16, 32
    // and 48 pixel drawings.
    iconLabel->setPixmap(icon.pixmap(iconRect.size()));

    auto* text = new QLabel(QString::fromLatin1(kAboutText), this);
    text->setObjectName("aboutText");
    // The text is shown as it stands: an ampersand is no access-key mark.
    text->setTextFormat(Qt::PlainText);
    text->setGeometry(units.toPixels(kTextRect));

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName("aboutOk");
    ok->setGeometry(units.toPixels(kOkRect));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

}  // namespace vantrel
