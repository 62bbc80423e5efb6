#pragma once

#include <Qt>

#include "app/dialog_units.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vantrel {

// The kinds of control the window's template is made of, placed in dialog units.

QLabel* staticText(QWidget* parent, const char* text, const DialogUnits& units, DluRect rect,
                   Qt::Alignment horizontal = Qt::AlignLeft);

// Read-only, bordered, scrolling sideways when its text is longer than it.
QLineEdit* readOnlyBox(QWidget* parent, const char* name, const DialogUnits& units, DluRect rect);

// Never the default button: Enter elsewhere closes the window, as in the
// dialog this window was made from.
QPushButton* pushButton(QWidget* parent, const char* name, const char* text,
                        const DialogUnits& units, DluRect rect);

}  // namespace vantrel
