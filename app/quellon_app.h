#pragma once

#include <QApplication>
#include <QString>

#include <optional>

namespace vantrel {

class Prompts;
class RunEnvironment;
struct WindowOptions;

// The application object: sets up, runs the main window modally and ends
// when it closes.
class CQuellonApp final : public QApplication {
    Q_OBJECT
public:
    CQuellonApp(int& argc, char** argv);

    // Runs the whole program; the exit code.
    int InitInstance();
};

// Help and version, asked for on the command line, answered with no window
// and so with no display: the exit code, or none when the window is wanted.
std::optional<int> answerWithoutWindow(int& argc, char** argv);

// Shows the main window until it closes. With autostart, runs `options.file`
// at once and ends with the run (unless stayOpen); the exit code is then the
// run's, as vantrel-cli gives it, and kExitBadFile for a file that was not
// loaded. 0 otherwise. `interactive` answers the boxes when nobody scripts them.
int runMainWindow(RunEnvironment& env, Prompts& interactive, const WindowOptions& options);

}  // namespace vantrel
