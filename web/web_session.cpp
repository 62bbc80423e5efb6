/*
 * Drives the page's file loads and upgrade runs through a shared status sink, clock and run
 * object, and sets which controls are enabled at each step. load writes the chosen bytes to a file
 * in the page's memory, runs the firmware loader on it, deletes the file and keeps the image only
 * when it is accepted; start runs the upgrade on that image. A busy flag refuses a load or start
 * that arrives while another is paused, and cancel reaches the run only while one is under way.
 */
#include "web/web_session.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <utility>

#include "image/file_error.h"
#include "image/firmware.h"

namespace vantrel {
namespace {

// Clears a flag however the scope ends.
struct Busy {
    // Sets the flag at construction and clears it at destruction, so an early return or exception
    // still frees the session.
    explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
    ~Busy() { flag_ = false; }
    bool& flag_;
};

// A name of the user's file that is one plain file name in the page's memory.
std::string uploadName(const std::string& name) {
    std::string out;
    // Separators and NUL become underscores so the name cannot leave the upload folder; for
    // example "a/b.bin" becomes "a_b.bin".
    for (char c : name) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    // Names that would denote a folder instead of a file are replaced.
    if (out.empty() || out == "." || out == "..") out = "firmware.bin";
    return out;
}

}  // namespace

WebSession::WebSession() = default;

void WebSession::begin() {
    status_.postOwnLine(kFirstLine);
    status_.enableStart(false);
    status_.setControls(true, false);
}

void WebSession::forgetImage() {
    image_.reset();
    status_.enableStart(false);
    status_.setImageLength(0);
    status_.postProgressRange(0);
    status_.postProgressPos(0);
}

PageLoad WebSession::load(const std::string& name, std::span<const std::uint8_t> bytes) {
    // A second load, or a load during a run, returns NotNow at once and changes nothing.
    if (busy_) return PageLoad::NotNow;
    Busy busy(busy_);
    status_.setControls(false, false);
    // The pause hands the thread to the browser, so other page calls may arrive here; busy_ is
    // already set.
    clock_.sleepFor(kFileChosenPause);

    const std::filesystem::path path = std::filesystem::path(kUploadFolder) / uploadName(name);
    LoadResult result;
    try {
        std::error_code ignored;
        std::filesystem::create_directories(kUploadFolder, ignored);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            out.close();
            // Checked after close so that a failed flush also counts as a failed write; the catch
            // below turns it into a notice.
            if (!out) throw FileError(FileAction::Write, path, "not enough memory in the page");
        }
        result = loadFirmwareFile(path);
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        // A run must never pair an earlier body with the texts of a file that
        // was not accepted.
        forgetImage();
        status_.postNotice(e.what());
        status_.setControls(true, false);
        return PageLoad::Unreadable;
    }
    // The page's memory keeps no copy: the image is the loaded value.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    // A result without an image leaves image_ null, so start refuses.
    image_ = result.image ? std::make_shared<const LoadedImage>(std::move(*result.image)) : nullptr;
    // Whatever was shown of the file before: the loader shows this one's.
    status_.showFileVersion({});
    status_.showDescription({});
    status_.stopThroughput();
    status_.postProgressRange(0);
    status_.postProgressPos(0);
    status_.setImageLength(image_ ? image_->length() : 0);
    showLoadResult(status_, clock_, result);
    status_.setControls(true, false);
    if (!result.accepted) {
        image_.reset();
        status_.enableStart(false);
        status_.postNotice(kRefusedBox);
        return PageLoad::Refused;
    }
    status_.postNotice(kLoadedBox);
    status_.postOwnLine(kLoadedLine);
    status_.postOwnLine(name);
    status_.postOwnLine(kClickStartLine);
    status_.enableStart(true);
    return PageLoad::Accepted;
}

int WebSession::start() {
    // Returns -1 without touching the page when a load or run is under way or no file was
    // accepted.
    if (busy_ || !image_) return -1;
    Busy busy(busy_);
    // The run keeps its own reference: nothing the page does can change it.
    const std::shared_ptr<const LoadedImage> image = image_;
    status_.enableStart(false);
    status_.setControls(false, true);
    status_.showOutcome({}, true);
    // The load's message is answered by now, as the window's box would be.
    status_.postNotice({});
    status_.postProgressPos(0);
    // running_ is true only around the engine's run, the one span in which cancel forwards the
    // request.
    running_ = true;
    const RunOutcome outcome = run_.onStartUpgrade(*image);
    running_ = false;
    status_.stopThroughput();
    status_.setControls(true, false);
    status_.showOutcome(outcomeText(outcome, run_.stats(), *image), outcome == RunOutcome::Updated);
    return static_cast<int>(outcome);
}

void WebSession::cancel() {
    if (running_) run_.requestCancel();
}

void WebSession::createSimulatedDevice(unsigned normalAnswers, unsigned rebootMs,
                                       unsigned replyDelayMs) {
    DeviceConfig config;
    // Before any file the config keeps its default model.
    if (image_) config.modelId = image_->modelId;
    config.normalAnswers = normalAnswers;
    config.rebootDelay = std::chrono::milliseconds(rebootMs);
    config.replyDelay = std::chrono::milliseconds(replyDelayMs);
    // Replacing sim_ destroys the old device and its scheduler, dropping replies it had not sent
    // yet.
    sim_ = std::make_unique<SimulatedDevice>(std::move(config), clock_);
}

std::string WebSession::outcomeText(RunOutcome outcome, const RunStats& stats,
                                    const LoadedImage& image) {
    switch (outcome) {
        case RunOutcome::Updated: {
            // Time from the first write to the end; for example, 65536 bytes over 20.0 s reads as
            // 3277 B/s.
            const double seconds =
                std::chrono::duration<double>(stats.ended - stats.writeStarted).count();
            char figures[160];
            std::snprintf(figures, sizeof figures,
                          "%u bytes in %u packets, %u resends, %.1f s, %.0f B/s", image.length(),
                          image.totalPackets, stats.resendsAsked, seconds,
                          seconds > 0 ? image.length() / seconds : 0.0);
            return std::string("Updated: ") + figures +
                   ". Now switch the device off and on: it starts with the new firmware.";
        }
        case RunOutcome::NoDevice:
            return "No device of this file's model answered. Check that it is plugged in and "
                   "switched on, and that this page may use MIDI, then press Start again.";
        case RunOutcome::DeviceFatal:
            return "No MIDI input to listen to, or too many MIDI ports: see the log.";
        case RunOutcome::Cancelled:
            return "Cancelled. If the device was being written, switch it off and on before "
                   "trying again.";
        case RunOutcome::Stalled:
        case RunOutcome::ResendLimit:
        case RunOutcome::Lost:
            return "The update did not finish (see the log). Switch the device off and on, "
                   "then try again.";
        case RunOutcome::NotStarted:
        case RunOutcome::OutputBusy:
            return "Nothing was written to the device: see the log.";
        case RunOutcome::Skipped:
        case RunOutcome::KeptNewer:
            return "The device was left as it was: see the log.";
    }
    // Reached only for a value outside the listed outcomes.
    return {};
}

}  // namespace vantrel
