#pragma once

#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/prompts.h"
#include "app/run_environment.h"
#include "engine/virtual_clock.h"
#include "sim/device_model.h"
#include "sim/memory_backend.h"

namespace vantrel::test {

// Virtual time for the worker thread, with what a window test adds to it: a
// wake from another thread (a cancel from the window), and a gate that holds
// the worker at its next pause so that the test can look at the window while
// a run is under way. A wake opens the gate.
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

// Each reading is a fixed step after the one before, so every progress report
// the window takes comes that step after the last one, however fast the
// worker sends them: the rates the window shows are exact.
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

// In-memory MIDI ports with one simulated device on port pair 0. Everything
// but the gate is touched by the worker thread only while a run is under way;
// the test reads it after the run has been reported finished.
class TestEnvironment final : public RunEnvironment {
public:
    VirtualClock virtualClock;
    GatedClock gate{virtualClock};
    SteppingClock stepping;
    RunSettings settings;
    std::optional<DeviceConfig> device = DeviceConfig{};
    std::set<std::string> failingApis;
    std::vector<std::string> apisAsked;
    DeviceModel* lastDevice = nullptr;
    // The lock the window takes for its output, in a folder of the test's own.
    QTemporaryDir lockDir;
    SystemOutputLock lock{"vantrel", {lockDir.path().toStdString()}};

    Clock& clock() override { return gate; }
    OutputLock* outputLock() override { return &lock; }
    Clock& displayClock() override { return stepping; }
    RunSettings runSettings() const override { return settings; }
    std::vector<std::string> midiApis() const override { return {"auto", "alsa", "jack"}; }
    // The names a backend of makeBackend() would have, without making one
    // (which would take the place of lastDevice).
    std::vector<std::string> outputNames(const std::string&) override {
        return device ? std::vector<std::string>{"sim"} : std::vector<std::string>{};
    }
    std::unique_ptr<MidiBackend> makeBackend(const std::string& api) override {
        apisAsked.push_back(api);
        if (failingApis.count(api)) throw std::runtime_error("not compiled in");
        auto backend = std::make_unique<MemoryBackend>(virtualClock, gate);
        if (device) {
            const unsigned pair = backend->addPortPair({"sim"});
            lastDevice = &backend->attachDevice(*device, pair, pair);
        }
        return backend;
    }
};

// Bounds a question held open until the window dismisses it.
inline constexpr int kQuestionHoldMs = 20000;

class FakePrompts final : public Prompts {
public:
    struct Box {
        QString kind, caption, text;
    };

    QStringList openAnswers;  // taken one per file dialog; none left: cancelled
    int openCalls = 0;
    QString openFolder;
    QString openFilter;
    QString saveAnswer;
    QString saveProposed;
    QString saveFilter;
    QList<Box> boxes;
    // Called after each box is recorded, while it would be open.
    std::function<void()> onBox;
    bool questionAnswer = false;
    // The question stays open (an event loop runs) until it is dismissed.
    bool holdQuestion = false;
    QStringList questions;
    int dismissals = 0;

    QString getOpenFileName(QWidget*, const QString& folder, const QString& filter) override {
        ++openCalls;
        openFolder = folder;
        openFilter = filter;
        return openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
    }
    QString getSaveFileName(QWidget*, const QString&, const QString& proposed,
                            const QString& filter) override {
        saveProposed = proposed;
        saveFilter = filter;
        return saveAnswer;
    }
    void information(QWidget*, const QString& caption, const QString& text) override {
        boxes.append({"information", caption, text});
        if (onBox) onBox();
    }
    void critical(QWidget*, const QString& caption, const QString& text) override {
        boxes.append({"critical", caption, text});
        if (onBox) onBox();
    }
    bool question(QWidget*, const QString& caption, const QString& text) override {
        questions << caption + ": " + text;
        if (!holdQuestion) return questionAnswer;
        QEventLoop open;
        questionLoop_ = &open;
        dismissed_ = false;
        QTimer::singleShot(kQuestionHoldMs, &open, &QEventLoop::quit);
        open.exec();
        questionLoop_ = nullptr;
        return !dismissed_ && questionAnswer;
    }
    void dismissQuestion() override {
        if (!questionLoop_) return;
        ++dismissals;
        dismissed_ = true;
        questionLoop_->quit();
    }

private:
    QEventLoop* questionLoop_ = nullptr;
    bool dismissed_ = false;
};

inline const ModelId kTestModel{{'A', 'B', 'C', 'D', 'E'}};

// A firmware file: the body, then model ID, version, two free bytes and the magic.
inline void writeFirmware(const std::filesystem::path& path, const std::vector<std::uint8_t>& body,
                          const ModelId& model = kTestModel, const char (&version)[4] = "123") {
    std::vector<std::uint8_t> bytes = body;
    bytes.insert(bytes.end(), model.begin(), model.end());
    for (char c : std::string(version, 3) + std::string("\x01\x02ZMerl", 7))
        bytes.push_back(static_cast<std::uint8_t>(c));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline std::vector<std::uint8_t> patternBody(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return body;
}

}  // namespace vantrel::test
