#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/winmm/winmm_backend.h"
#include "tests/winmm/fake_winmm.h"
#include "tests/winmm/inbox.h"

// What the WinMM backend's tests share: the fake driver reset for each test
// and checked after it, a backend over it, and a few helpers.

namespace vantrel::winmm_test {

using Bytes = std::vector<std::uint8_t>;

// F0, `length` - 2 data bytes, F7.
inline Bytes sysEx(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t k = 0; k < length; ++k)
        bytes[k] = static_cast<std::uint8_t>((seed * 31 + k * 7) & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// A handler that holds the delivery thread on its first message until released.
class Gate {
public:
    void holdFirst() {
        std::unique_lock lock(mutex_);
        if (entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kDeliveryTimeout, [this] { return released_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeliveryTimeout, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

class WinMmBackendTest : public ::testing::Test {
protected:
    void SetUp() override { driver.reset(); }

    void TearDown() override {
        backend.reset();
        EXPECT_TRUE(driver.waitIdle(kDeliveryTimeout));
        const fakewinmm::DriverStats stats = driver.stats();
        for (const auto& call : stats.callsInsideCallback)
            ADD_FAILURE() << call << " was called from inside the input callback";
        EXPECT_EQ(stats.inputUnprepareWhileQueued, 0u);
        EXPECT_EQ(stats.openInputs, inputsLeftOpen);
        EXPECT_EQ(stats.openOutputs, 0u);
    }

    WinMmBackend& make() {
        backend = std::make_unique<WinMmBackend>();
        backend->refresh();
        return *backend;
    }

    fakewinmm::FakeDriver& driver = fakewinmm::FakeDriver::instance();
    Inbox inbox;  // outlives the backend, whose inputs deliver into it
    std::unique_ptr<WinMmBackend> backend;
    unsigned inputsLeftOpen = 0;
};

}  // namespace vantrel::winmm_test
