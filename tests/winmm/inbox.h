#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "midi/backend.h"

namespace vantrel::winmm_test {

// How long a test waits for deliveries it expects; only a failure waits this long.
inline constexpr std::chrono::seconds kDeliveryTimeout{5};

// Collects what a backend delivers, for tests to wait on.
class Inbox {
public:
    struct Delivery {
        unsigned number;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Delivery&) const = default;
    };

    MidiBackend::InputHandler handler() {
        return [this](unsigned number, std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(mutex_);
            items_.push_back({number, {bytes.begin(), bytes.end()}});
            arrived_.notify_all();
        };
    }

    // False when fewer than `count` deliveries came within the time-out.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kDeliveryTimeout,
                                 [this, count] { return items_.size() >= count; });
    }

    // False when the deliveries did not come to satisfy `done` within the time-out.
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kDeliveryTimeout, [this, &done] { return done(items_); });
    }

    std::vector<Delivery> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Delivery> items_;
};

}  // namespace vantrel::winmm_test
