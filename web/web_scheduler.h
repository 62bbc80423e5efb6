#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "engine/scheduler.h"

namespace vantrel {

// Runs work later on the page's event loop: how the simulated device answers
// after its delays. Work due at once runs as a task of its own, not as a
// timer, so that a device answering without delay is not slowed to the
// browser's least timer step.
class WebScheduler final : public Scheduler {
public:
    WebScheduler() = default;
    // Work not run yet is dropped.
    ~WebScheduler() override;
    WebScheduler(const WebScheduler&) = delete;
    WebScheduler& operator=(const WebScheduler&) = delete;

    void schedule(Clock::Duration delay, std::function<void()> work) override;

    // Called by the page when work `id` is due.
    static void fire(std::uint32_t id);

private:
    struct Entry {
        WebScheduler* owner;
        std::function<void()> work;
    };
    static std::map<std::uint32_t, Entry>& entries();
    static std::uint32_t nextId_;
};

}  // namespace vantrel
