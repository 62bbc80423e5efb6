#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_status.h"
#include "app/dialog_texts.h"
#include "engine/clock.h"
#include "engine/loaded_image.h"
#include "engine/progress.h"

namespace vantrel {

class CRunUpgrade;
class RunEnvironment;

// Throughput is shown once the write phase has run this long.
inline constexpr Clock::Duration kWindowMinRateWindow = std::chrono::milliseconds(500);

enum class LoadOutcome {
    Accepted,
    Refused,     // not a firmware file the device can take
    Unreadable,  // the file could not be opened or read
    NotNow,      // a run is under way, or the window is closing
};

enum class Control { OpenFile, Start, Cancel };
enum class TextBox { DeviceVersion, FileVersion, Description };
enum class BoxKind { Information, Error };

// What the progress bar shows: 0..max, the position, and the count in words
// ("12 / 40 packets"), empty while no file has given the bar its range.
struct ProgressView {
    std::uint32_t max = kInitialProgressMax;
    std::uint32_t pos = 0;
    std::string text;
};

// What the presenter asks of a window. Everything is called on the window's
// thread; texts are UTF-8. A view draws and asks the user; it decides nothing.
class DialogView {
public:
    virtual ~DialogView() = default;

    // `select`: the line becomes the selected one and is scrolled into view
    // (reported lines); the window's own lines leave the selection alone.
    virtual void appendLogLine(const std::string& line, bool select) = 0;
    virtual void setProgress(const ProgressView& progress) = 0;
    // Bytes per second and time left while a transfer moves; empty otherwise.
    virtual void setRateText(const std::string& text) = 0;
    virtual void setBoxText(TextBox box, const std::string& text) = 0;
    virtual void setEnabled(Control control, bool enabled) = 0;

    // The file dialog, starting in `folder` (the platform's choice when
    // empty); none when the user cancelled.
    virtual std::optional<std::filesystem::path> chooseFile(
        const std::filesystem::path& folder) = 0;
    // A box with one OK button; returns when the user closed it.
    virtual void showBox(BoxKind kind, const std::string& caption, const std::string& text) = 0;
    // Yes or No, No the default; true for Yes.
    virtual bool ask(const std::string& caption, const std::string& text) = 0;
    // Closes a question still open, as if answered No: what it asked about is over.
    virtual void dismissQuestion() = 0;
    virtual void showAbout() = 0;
    // After each start request has been dealt with (see CRunUpgrade).
    virtual void runEnded(int outcome) { (void)outcome; }
};

// "2800 bytes/s, 0:01 left"; empty while either is unknown. The time left is
// rounded up to whole seconds, so that "0:00 left" means done.
std::string throughputText(std::optional<double> bytesPerSecond,
                           std::optional<Clock::Duration> left);

// What the main window decides, with no toolkit: which controls are enabled
// in which state, what goes into the log, the boxes and the progress bar,
// opening and refusing files, the worker and its runs, and closing. A view
// forwards the user's clicks and the wake-ups of the report channel here and
// draws what it is told. Everything but status() is for the window's thread.
class DialogPresenter final : private ReportDisplay {
public:
    DialogPresenter(DialogView& view, UiWaker& waker, RunEnvironment& env);
    // Closes as close() does, without asking.
    ~DialogPresenter() override;
    DialogPresenter(const DialogPresenter&) = delete;
    DialogPresenter& operator=(const DialogPresenter&) = delete;

    // The window as it starts: the first line, Start and Cancel disabled,
    // the bar empty. Once the view's controls exist.
    void initialise();

    // Where the engine, the loader and the input handler report; any thread.
    StatusSink& status() { return status_; }
    // The view's answer to UiWaker::wake().
    void drain() { status_.drain(); }

    void openFileClicked();
    // The rest of Open File once a file has been chosen (also for a dropped
    // file and one named on the command line).
    LoadOutcome loadFile(const std::filesystem::path& path);
    // What the Start button does; false when there is nothing to start.
    bool startUpgrade();
    void cancelClicked();
    // A system command; IDM_ABOUT, whatever its low four bits, opens the About
    // box. False for every other command, which the platform handles.
    bool onSysCommand(unsigned command);
    // The one file of a drop that may be opened now: a single .bin file,
    // while no run is under way.
    std::optional<std::filesystem::path> droppedFile(
        const std::vector<std::filesystem::path>& files) const;

    // Whether the window is to end now. During a run the user is asked
    // first; once they say yes the reports stop and the worker is stopped
    // and waited for (bounded: see workerAbandoned()). False when they say
    // no, or when another close ended the window while they were asked.
    bool close();
    bool closed() const { return closed_; }

    // From the Start click until the run it asked for has ended.
    bool runInProgress() const { return pendingRuns_ > 0; }
    CRunUpgrade* worker() const { return worker_.get(); }
    // The accepted file Start writes; none before one or after a refused one.
    const LoadedImage* loadedImage() const { return image_.get(); }
    const std::string& midiApi() const { return midiApi_; }
    void setMidiApi(const std::string& api) { midiApi_ = api; }
    // Whether a complete update is followed by waiting for the device's
    // restart and checking the version it then reports; for the next Start.
    bool verifyAfterUpdate() const { return verifyAfterUpdate_; }
    void setVerifyAfterUpdate(bool verify) { verifyAfterUpdate_ = verify; }
    // The MIDI output the next Start writes the device on, by name (or a
    // part of it); empty: the first device of the file's model that answers
    // on any output. With more ports than a run may probe, this is the way to
    // write one device among them.
    const std::string& pinnedOutput() const { return pinnedOutput_; }
    void setPinnedOutput(const std::string& output) { pinnedOutput_ = output; }
    // The outputs of the chosen MIDI API as they are now, to pick from; none
    // when the API cannot be opened.
    std::vector<std::string> outputsToPick();
    // The folder of the last file chosen since the program started.
    const std::filesystem::path& lastFolder() const { return lastFolder_; }
    // True when closing could not stop the worker in time: it still uses
    // the presenter, so the process must end without destroying it.
    bool workerAbandoned() const { return workerAbandoned_; }
    const ProgressView& progress() const { return progress_; }

private:
    // ReportDisplay: the reports, on the window's thread.
    void addLogLine(const std::string& line) override;
    void setProgressRange(std::uint32_t upper) override;
    void setProgressPos(std::uint32_t pos) override;
    void setFileVersion(const std::string& text) override;
    void setDescription(const std::string& text) override;
    void setDeviceVersion(const std::string& text) override;
    void setStartEnabled(bool enabled) override;

    void ensureWorker();
    void stopWorker();
    void onWorkerRunFinished(int outcome);
    // After a file that dropped the image: nothing on screen may still
    // describe it, and nothing can start.
    void forgetDroppedImage();
    void resetProgress();
    void showProgress();

    DialogView& view_;
    RunEnvironment& env_;
    DialogStatus status_;
    std::shared_ptr<const LoadedImage> image_;
    std::unique_ptr<CRunUpgrade> worker_;
    std::string midiApi_ = "auto";
    bool verifyAfterUpdate_ = false;
    std::string pinnedOutput_;
    std::filesystem::path lastFolder_;
    ProgressView progress_;
    ProgressEstimator estimator_{kWindowMinRateWindow};
    int pendingRuns_ = 0;
    bool closed_ = false;
    bool workerAbandoned_ = false;
    // Whether the file being loaded has shown its texts yet.
    bool fileTextsShown_ = false;
};

}  // namespace vantrel
