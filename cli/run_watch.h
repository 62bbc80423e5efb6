#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "cli/console.h"

namespace vantrel::cli {

// Turns Ctrl-C, SIGTERM and SIGHUP into one cancel. Every later one is
// absorbed: the runs are already winding down and closing their ports, and a
// process killed now would leave a device half way through its update.
class InterruptWatcher {
public:
    using Say = std::function<void(std::string_view line)>;

    InterruptWatcher(Interrupts& interrupts, std::function<void()> cancel, Say say);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void watch();

    Interrupts& interrupts_;
    std::function<void()> cancel_;
    Say say_;
    std::thread thread_;  // last: starts once the members above exist
};

// Calls `tick` every kInterval until it goes, so that a display can notice
// a device gone quiet while every worker is waiting.
class Ticker {
public:
    static constexpr std::chrono::milliseconds kInterval{500};

    explicit Ticker(std::function<void()> tick);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    void run();

    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vantrel::cli
