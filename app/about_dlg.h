#pragma once

#include <QDialog>

namespace vantrel {

inline constexpr char kAboutCaption[] = "About Quellon";
inline constexpr char kAboutText[] = "Vantrel V1.1 ";

// The About box: icon, name and version, one OK button.
class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace vantrel
