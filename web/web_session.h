#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/loaded_image.h"
#include "engine/upgrade.h"
#include "midi/port_set.h"
#include "sim/device_model.h"
#include "web/sim_device.h"
#include "web/web_clock.h"
#include "web/web_midi_backend.h"
#include "web/web_status.h"

namespace vantrel {

// The window's own texts, the same in the page.
inline constexpr char kFirstLine[] = "Please Open a bin file.";
inline constexpr char kLoadedBox[] = "File Loaded OK!";
inline constexpr char kRefusedBox[] = "File can not be accepted!";
inline constexpr char kLoadedLine[] = "File Loaded OK and file path:";
inline constexpr char kClickStartLine[] = "Please click 'Start' button.";
// Made every time a file is chosen, before it is loaded, as in the window.
inline constexpr std::chrono::milliseconds kFileChosenPause{100};
// Where a chosen file is put for the loader: the page's own memory.
inline constexpr char kUploadFolder[] = "/upload";

enum class PageLoad : int { Accepted = 0, Refused = 1, Unreadable = 2, NotNow = 3 };

// What the page does, as the window does it: load a file, run, cancel, and
// what is enabled when. The page's JavaScript only forwards the clicks and
// the file's bytes and draws what this reports.
class WebSession {
public:
    WebSession();

    // The first line of the log, and the controls before any file.
    void begin();
    // A file the user chose or dropped: `name` as the user knows it.
    PageLoad load(const std::string& name, std::span<const std::uint8_t> bytes);
    // One run over the page's MIDI access; -1 when none could start.
    int start();
    // Ends the run under way; a click while none is under way does nothing,
    // so that it can never cancel a later run.
    void cancel();

    // A device of the loaded file's model (or of the default model before
    // any file) behind the simulated access; replaces the one before.
    void createSimulatedDevice(unsigned normalAnswers, unsigned rebootMs, unsigned replyDelayMs);
    SimulatedDevice* simulatedDevice() { return sim_.get(); }

    // The words at the end of a run.
    static std::string outcomeText(RunOutcome outcome, const RunStats& stats,
                                   const LoadedImage& image);

private:
    void forgetImage();

    WebClock clock_;
    WebStatus status_{clock_};
    WebMidiBackend backend_;
    MidiPortSet ports_{backend_};
    UpgradeRun run_{ports_, status_, clock_};
    std::shared_ptr<const LoadedImage> image_;
    bool busy_ = false;     // a load or a run is under way
    bool running_ = false;  // a run is under way
    std::unique_ptr<SimulatedDevice> sim_;
};

}  // namespace vantrel
