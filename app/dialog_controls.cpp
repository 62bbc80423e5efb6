/*
 * Creates the window's labels, read-only boxes and buttons as children of parent, which then owns
 * and deletes them. Each is placed at a dialog-unit rectangle that units converts to pixels.
 */
#include "app/dialog_controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vantrel {

QLabel* staticText(QWidget* parent, const char* text, const DialogUnits& units, DluRect rect,
                   Qt::Alignment horizontal) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    // Plain text, so an ampersand or markup in the template's text shows as written.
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
    // autoDefault is cleared too, because a QDialog's auto-default button takes Enter while it has
    // the focus.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(units.toPixels(rect));
    return button;
}

}  // namespace vantrel
