#include "app/dialog_presenter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "app/run_environment.h"
#include "app/run_upgrade.h"
#include "image/firmware.h"

namespace vantrel {

namespace {

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool isBinFile(const std::filesystem::path& path) {
    std::string ext = utf8(path.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".bin";
}

}  // namespace

std::string throughputText(std::optional<double> bytesPerSecond,
                           std::optional<Clock::Duration> left) {
    if (!bytesPerSecond || !left) return {};
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    char leftText[32];
    if (seconds >= 3600)
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld:%02lld", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld", seconds / 60, seconds % 60);
    return std::to_string(std::llround(*bytesPerSecond)) + " bytes/s, " + leftText + " left";
}

DialogPresenter::DialogPresenter(DialogView& view, UiWaker& waker, RunEnvironment& env)
    : view_(view), env_(env), status_(waker, *this) {}

DialogPresenter::~DialogPresenter() {
    if (!closed_) {
        closed_ = true;
        status_.detach();
        stopWorker();
    }
    // Still running after the time-out: it keeps references into this
    // presenter, so it must not be destroyed; the process end takes it.
    if (workerAbandoned_) (void)worker_.release();
}

void DialogPresenter::initialise() {
    view_.setEnabled(Control::OpenFile, true);
    view_.setEnabled(Control::Start, false);
    view_.setEnabled(Control::Cancel, false);
    resetProgress();
    view_.appendLogLine(kFirstLine, false);
}

void DialogPresenter::addLogLine(const std::string& line) {
    view_.appendLogLine(line, true);
}

void DialogPresenter::setProgressRange(std::uint32_t upper) {
    progress_.max = upper;
    progress_.pos = std::min(progress_.pos, upper);
    // Reported only by the loader, on this thread, right after it set the image.
    estimator_.setImage(upper, image_ ? image_->length() : 0);
    showProgress();
    view_.setRateText({});
}

void DialogPresenter::setProgressPos(std::uint32_t pos) {
    progress_.pos = pos;
    // Each position is timed as it arrives here, once.
    estimator_.sample(env_.displayClock().now(), pos);
    showProgress();
    const ProgressEstimate e = estimator_.estimate();
    view_.setRateText(throughputText(e.bytesPerSecond, e.timeLeft));
}

void DialogPresenter::showProgress() {
    progress_.text =
        std::to_string(progress_.pos) + " / " + std::to_string(progress_.max) + " packets";
    view_.setProgress(progress_);
}

void DialogPresenter::resetProgress() {
    progress_ = ProgressView{};
    // No count to show until a file has given the range.
    view_.setProgress(progress_);
}

void DialogPresenter::setFileVersion(const std::string& text) {
    view_.setBoxText(TextBox::FileVersion, text);
    fileTextsShown_ = true;
}

void DialogPresenter::setDescription(const std::string& text) {
    view_.setBoxText(TextBox::Description, text);
    fileTextsShown_ = true;
}

void DialogPresenter::setDeviceVersion(const std::string& text) {
    view_.setBoxText(TextBox::DeviceVersion, text);
}

void DialogPresenter::setStartEnabled(bool enabled) {
    view_.setEnabled(Control::Start, enabled);
}

void DialogPresenter::ensureWorker() {
    if (worker_) return;
    worker_ = std::make_unique<CRunUpgrade>(status_, env_, [this](int outcome) {
        // Queued behind the run's own reports, so it lands after them.
        status_.post([this, outcome] { onWorkerRunFinished(outcome); });
    });
    worker_->start();
}

void DialogPresenter::openFileClicked() {
    if (runInProgress()) return;
    const std::optional<std::filesystem::path> path = view_.chooseFile(lastFolder_);
    if (!path || path->empty()) return;
    loadFile(*path);
}

LoadOutcome DialogPresenter::loadFile(const std::filesystem::path& path) {
    // The loader rewrites what a run reads; a queued or running run must not
    // see that change under it.
    if (runInProgress() || closed_) return LoadOutcome::NotNow;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    lastFolder_ = (ec ? path : absolute).parent_path();
    ensureWorker();
    // No run is under way, so the worker is not using the clock.
    env_.clock().sleepFor(kFileChosenPause);

    fileTextsShown_ = false;
    LoadResult result;
    try {
        result = loadFirmwareFile(path);
    } catch (const std::exception& e) {
        // A run must never pair an earlier body with the texts of a file
        // that was not accepted.
        image_.reset();
        forgetDroppedImage();
        // Made of the path's UTF-8 form and the cause: UTF-8 everywhere.
        view_.showBox(BoxKind::Error, kOpenFileCaption, e.what());
        return LoadOutcome::Unreadable;
    }
    image_ = result.image ? std::make_shared<const LoadedImage>(std::move(*result.image)) : nullptr;
    showLoadResult(status_, env_.clock(), result);
    if (!result.accepted) {
        forgetDroppedImage();
        view_.showBox(BoxKind::Information, kOpenFileCaption, kRefusedBox);
        return LoadOutcome::Refused;
    }

    view_.showBox(BoxKind::Information, kOpenFileCaption, kLoadedBox);
    // What the loader posted comes before the window's own lines.
    status_.drain();
    view_.appendLogLine(kLoadedLine, false);
    view_.appendLogLine(utf8(path), false);
    view_.appendLogLine(kClickStartLine, false);
    view_.setEnabled(Control::Start, true);
    return LoadOutcome::Accepted;
}

void DialogPresenter::forgetDroppedImage() {
    if (image_) return;
    // The reports of the earlier load first, so that none lands after this.
    status_.drain();
    view_.setEnabled(Control::Start, false);
    // A file refused only for its body has shown its own texts, as it should;
    // any other texts there belong to the file that is gone.
    if (!fileTextsShown_) {
        view_.setBoxText(TextBox::FileVersion, {});
        view_.setBoxText(TextBox::Description, {});
    }
    resetProgress();
    estimator_.setImage(0, 0);
    view_.setRateText({});
}

bool DialogPresenter::startUpgrade() {
    if (!worker_ || !image_ || closed_ || runInProgress()) return false;
    // Disabled here, not only by the run, so that a double click cannot queue
    // a second run, and no file can be loaded under a queued one.
    view_.setEnabled(Control::Start, false);
    view_.setEnabled(Control::OpenFile, false);
    view_.setEnabled(Control::Cancel, true);
    ++pendingRuns_;
    // What an earlier run read off a device may not be this one's.
    view_.setBoxText(TextBox::DeviceVersion, {});
    // The bar starts again from nothing; the run's state is new with each run.
    status_.postProgressPos(0);
    worker_->postStartUpgrade(midiApi_, image_, verifyAfterUpdate_, pinnedOutput_);
    return true;
}

std::vector<std::string> DialogPresenter::outputsToPick() {
    return env_.outputNames(midiApi_);
}

void DialogPresenter::cancelClicked() {
    if (worker_) worker_->requestCancel();
}

void DialogPresenter::onWorkerRunFinished(int outcome) {
    if (pendingRuns_ > 0 && --pendingRuns_ == 0) {
        view_.setEnabled(Control::OpenFile, true);
        view_.setEnabled(Control::Cancel, false);
        // The figures of a transfer that has ended would only be stale.
        estimator_.restart();
        view_.setRateText({});
        // Whether to close mid-run is no longer a question.
        view_.dismissQuestion();
    }
    view_.runEnded(outcome);
}

bool DialogPresenter::onSysCommand(unsigned command) {
    if ((command & 0xFFF0u) != IDM_ABOUT) return false;
    view_.showAbout();
    return true;
}

std::optional<std::filesystem::path> DialogPresenter::droppedFile(
    const std::vector<std::filesystem::path>& files) const {
    if (runInProgress() || closed_ || files.size() != 1) return std::nullopt;
    if (!isBinFile(files.front())) return std::nullopt;
    return files.front();
}

bool DialogPresenter::close() {
    if (closed_) return true;
    if (runInProgress() && !view_.ask(kMainCaption, kCloseDuringRun)) return false;
    // The question box runs an event loop: another close may have got here first.
    if (closed_) return false;
    closed_ = true;
    status_.detach();
    stopWorker();
    return true;
}

void DialogPresenter::stopWorker() {
    if (!worker_) return;
    worker_->stop();
    // Detached, the reports wait for nobody, so the run winds up without
    // this thread.
    if (!worker_->waitFinished(kWorkerStopTimeout + kWorkerFinishGrace)) workerAbandoned_ = true;
}

}  // namespace vantrel
