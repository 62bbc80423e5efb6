#pragma once

#include <QDialog>

#include "app/dialog_texts.h"

namespace vantrel {

// The About box: icon, name and version, one OK button.
class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace vantrel
