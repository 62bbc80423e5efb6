#pragma once

#include <QApplication>
#include <QString>

namespace vantrel {

// The application object: sets up, runs the main window modally and ends
// when it closes.
class CQuellonApp final : public QApplication {
    Q_OBJECT
public:
    CQuellonApp(int& argc, char** argv);

    // Runs the whole program; the exit code.
    int InitInstance();
};

}  // namespace vantrel
