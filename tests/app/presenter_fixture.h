#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dialog_presenter.h"
#include "app/run_environment.h"
#include "app/run_upgrade.h"
#include "engine/virtual_clock.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

// A presenter over a fake view, on virtual time and in-memory MIDI ports, with
// no toolkit: what the presenter's tests share. The test's thread is the
// window's thread; it drains the reports when the fake waker says so.

namespace vantrel::presenter_test {

using namespace std::chrono_literals;

// Bounds every wait for the worker, so that a fault fails instead of hanging.
inline constexpr std::chrono::seconds kWaitTimeout{20};

// Virtual time for the worker, with what the window adds to it: a wake from
// another thread (a cancel), and a gate that holds the worker at its next
// pause so that a test can look at the window while a run is under way.
class GatedClock final : public Clock {
public:
    explicit GatedClock(VirtualClock& inner) : inner_(inner) {}

    TimePoint now() override { return inner_.now(); }
    void sleepFor(Duration d) override {
        passGate();
        inner_.sleepFor(d);
    }
    void waitUntil(TimePoint deadline) override {
        passGate();
        if (woken_.exchange(false)) return;
        inner_.waitUntil(deadline);
    }
    void wake() override {
        woken_.store(true);
        release();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        opened_.notify_all();
    }

private:
    void passGate() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return !held_; });
    }

    VirtualClock& inner_;
    std::atomic<bool> woken_{false};
    std::mutex mutex_;
    std::condition_variable opened_;
    bool held_ = false;
};

// Each reading is a fixed step after the one before, so that the rates the
// window shows are exact whatever the speed of the machine.
class SteppingClock final : public Clock {
public:
    static constexpr Duration kStep = std::chrono::milliseconds(100);
    TimePoint now() override { return TimePoint(next_.fetch_add(kStep.count())); }
    void sleepFor(Duration d) override { next_.fetch_add(d.count()); }
    void waitUntil(TimePoint) override {}
    void wake() override {}

private:
    std::atomic<Duration::rep> next_{0};
};

// In-memory ports with one simulated device on port pair 0.
class Environment final : public RunEnvironment {
public:
    VirtualClock virtualClock;
    GatedClock gate{virtualClock};
    SteppingClock stepping;
    std::optional<DeviceConfig> device = DeviceConfig{};
    // Port pairs with a device of the same model on each, before the
    // device's own ("sim"), and those devices.
    unsigned otherPairs = 0;
    std::vector<DeviceModel*> otherDevices;
    std::set<std::string> failingApis;
    std::vector<std::string> apisAsked;
    DeviceModel* lastDevice = nullptr;

    Clock& clock() override { return gate; }
    Clock& displayClock() override { return stepping; }
    std::vector<std::string> midiApis() const override { return {"auto", "alsa"}; }
    // The names a backend of makeBackend() would have, without making one
    // (which would take the place of lastDevice).
    std::vector<std::string> outputNames(const std::string&) override {
        std::vector<std::string> names;
        for (unsigned k = 0; k < otherPairs; ++k) names.push_back("other " + std::to_string(k + 1));
        if (device) names.push_back("sim");
        return names;
    }
    std::unique_ptr<MidiBackend> makeBackend(const std::string& api) override {
        apisAsked.push_back(api);
        if (failingApis.count(api)) throw std::runtime_error("not compiled in");
        auto backend = std::make_unique<MemoryBackend>(virtualClock, gate);
        otherDevices.clear();
        for (unsigned k = 0; k < otherPairs; ++k) {
            const unsigned pair = backend->addPortPair({"other " + std::to_string(k + 1)});
            // Devices of the same model, each on its own pair.
            if (device) otherDevices.push_back(&backend->attachDevice(*device, pair, pair));
        }
        if (device) {
            const unsigned pair = backend->addPortPair({"sim"});
            lastDevice = &backend->attachDevice(*device, pair, pair);
        }
        return backend;
    }
};

// What the view was told, as a window would show it.
class FakeView final : public DialogView, public UiWaker {
public:
    struct Line {
        std::string text;
        bool selected;
    };
    std::vector<Line> log;
    int selectedRow = -1;
    ProgressView progress;
    std::string rate;
    std::string deviceVersion, fileVersion, description;
    // Every text the device version box was given, in order.
    std::vector<std::string> deviceVersions;
    bool openEnabled = false, startEnabled = false, cancelEnabled = false;
    // Every enable request in order, "start on" and the like.
    std::vector<std::string> enables;
    std::vector<std::optional<std::filesystem::path>> fileAnswers;  // none left: cancelled
    std::vector<std::filesystem::path> folders;                     // each file dialog's
    std::vector<std::string> boxes;                                 // "caption: text"
    std::vector<std::string> questions;
    bool answer = false;
    // Runs while a question is open, as a box's event loop would.
    std::function<void()> whileAsked;
    int dismissals = 0;
    int abouts = 0;
    std::vector<int> outcomes;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Line& l : log) out.push_back(l.text);
        return out;
    }

    void appendLogLine(const std::string& line, bool select) override {
        log.push_back({line, select});
        if (select) selectedRow = static_cast<int>(log.size()) - 1;
    }
    void setProgress(const ProgressView& p) override { progress = p; }
    void setRateText(const std::string& text) override { rate = text; }
    void setBoxText(TextBox box, const std::string& text) override {
        if (box == TextBox::DeviceVersion) deviceVersions.push_back(text);
        (box == TextBox::DeviceVersion ? deviceVersion
         : box == TextBox::FileVersion ? fileVersion
                                       : description) = text;
    }
    void setEnabled(Control control, bool enabled) override {
        static const char* const names[] = {"open", "start", "cancel"};
        enables.push_back(std::string(names[static_cast<int>(control)]) +
                          (enabled ? " on" : " off"));
        (control == Control::OpenFile ? openEnabled
         : control == Control::Start  ? startEnabled
                                      : cancelEnabled) = enabled;
    }
    std::optional<std::filesystem::path> chooseFile(const std::filesystem::path& folder) override {
        folders.push_back(folder);
        if (fileAnswers.empty()) return std::nullopt;
        auto answerNow = fileAnswers.front();
        fileAnswers.erase(fileAnswers.begin());
        return answerNow;
    }
    void showBox(BoxKind kind, const std::string& caption, const std::string& text) override {
        boxes.push_back((kind == BoxKind::Error ? "error " : "") + caption + ": " + text);
    }
    bool ask(const std::string& caption, const std::string& text) override {
        questions.push_back(caption + ": " + text);
        dismissed_ = false;
        if (whileAsked) whileAsked();
        return !dismissed_ && answer;
    }
    void dismissQuestion() override {
        ++dismissals;
        dismissed_ = true;
    }
    void showAbout() override { ++abouts; }
    void runEnded(int outcome) override { outcomes.push_back(outcome); }

    // UiWaker: any thread.
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            ++wakes_;
        }
        woken_.notify_all();
    }
    // Waits for the next wake-up (or one that came since the last call).
    bool waitForWake() {
        std::unique_lock lock(mutex_);
        const bool got = woken_.wait_for(lock, kWaitTimeout, [this] { return wakes_ > taken_; });
        taken_ = wakes_;
        return got;
    }

private:
    bool dismissed_ = false;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::uint64_t wakes_ = 0;
    std::uint64_t taken_ = 0;
};

inline const ModelId kModel{{'A', 'B', 'C', 'D', 'E'}};

inline std::vector<std::uint8_t> patternBody(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return body;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A firmware file: the body, then model ID, version, two free bytes and the magic.
inline void writeFirmware(const std::filesystem::path& path, const std::vector<std::uint8_t>& body,
                          const char (&version)[4] = "123") {
    std::vector<std::uint8_t> bytes = body;
    bytes.insert(bytes.end(), kModel.begin(), kModel.end());
    for (char c : std::string(version, 3) + std::string("\x01\x02ZMerl", 7))
        bytes.push_back(static_cast<std::uint8_t>(c));
    writeBytes(path, bytes);
}

// A presenter, its view and environment, and a folder of its own for files.
struct Rig {
    Environment env;
    FakeView view;
    std::filesystem::path dir;
    std::unique_ptr<DialogPresenter> presenter;

    // `name` and the running test's own name the folder, so that tests run
    // side by side never share one.
    explicit Rig(const std::string& name) {
        std::string test = name;
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
            test += std::string("-") + info->test_suite_name() + "-" + info->name();
        for (char& c : test)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        dir = std::filesystem::temp_directory_path() / ("vantrel-presenter-" + test);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        presenter = std::make_unique<DialogPresenter>(view, view, env);
        presenter->initialise();
    }
    ~Rig() {
        env.gate.release();
        presenter.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path firmware(const char* name, std::size_t bodySize,
                                   const char (&version)[4] = "123") {
        writeFirmware(dir / name, patternBody(bodySize), version);
        return dir / name;
    }
    // Through the Open File button and its dialog; then the loader's reports.
    void open(const std::filesystem::path& file) {
        view.fileAnswers.push_back(file);
        presenter->openFileClicked();
        presenter->drain();
    }
    // Drains the reports as the window's event loop would until `done` holds.
    bool drainUntil(const std::function<bool()>& done) {
        presenter->drain();
        while (!done()) {
            if (!view.waitForWake()) return false;
            presenter->drain();
        }
        return true;
    }
    // Clicks Start and drains until the run has ended; its outcome, or none
    // when it did not end in time.
    std::optional<int> runOnce() {
        const std::size_t ended = view.outcomes.size();
        if (!presenter->startUpgrade()) return std::nullopt;
        if (!drainUntil([&] { return view.outcomes.size() > ended; })) return std::nullopt;
        return view.outcomes.back();
    }
    bool logged(const std::string& line) const {
        for (const auto& l : view.log)
            if (l.text == line) return true;
        return false;
    }
};

}  // namespace vantrel::presenter_test
