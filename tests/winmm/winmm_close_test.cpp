#include "midi/winmm/winmm_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "tests/winmm/backend_fixture.h"

// Closing WinMM inputs against the fake driver: whatever the driver does with
// the buffers a reset takes back, no hang and no unprepare of a buffer it
// holds, and no handler once closeInput has returned.

namespace vantrel {
namespace {

using fakewinmm::ResetReturn;
using winmm_test::Bytes;
using winmm_test::Gate;
using winmm_test::Inbox;
using winmm_test::kDeliveryTimeout;
using winmm_test::sysEx;
using winmm_test::WinMmBackendTest;

class CloseAfterReset : public WinMmBackendTest,
                        public ::testing::WithParamInterface<ResetReturn> {};

TEST_P(CloseAfterReset, ReturnsAndNeverUnpreparesABufferTheDriverHolds) {
    driver.reset({.resetReturn = GetParam()});
    driver.addInput({L"In"});
    WinMmBackend& b = make();
    ASSERT_TRUE(b.openInput(0, inbox.handler())) << b.lastError();
    // A buffer has been round once: handed back filled, queued again.
    driver.inject(0, sysEx(10, 14));
    ASSERT_TRUE(inbox.waitFor(1));

    b.closeInput(0);

    if (GetParam() == ResetReturn::Never) {
        // The driver keeps the buffers, so the handle cannot close; the close
        // gave up waiting, and the device stays taken.
        inputsLeftOpen = 1;
        EXPECT_FALSE(b.openInput(0, inbox.handler()));
        EXPECT_EQ(b.lastError(),
                  "cannot open MIDI input 'In': The specified device is already in use. Wait "
                  "until it is free, and then try again.");
        return;
    }
    EXPECT_EQ(driver.stats().openInputs, 0u);
    ASSERT_TRUE(b.openInput(0, inbox.handler())) << b.lastError();
    const Bytes note{0x90, 0x3C, 0x00};
    driver.inject(0, note);
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_EQ(inbox.items().back(), (Inbox::Delivery{0, note}));
}

INSTANTIATE_TEST_SUITE_P(ResetModes, CloseAfterReset,
                         ::testing::Values(ResetReturn::Inline, ResetReturn::Later,
                                           ResetReturn::Never),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ResetReturn::Inline:
                                     return "BuffersBackInsideReset";
                                 case ResetReturn::Later:
                                     return "BuffersBackLater";
                                 default:
                                     return "BuffersNeverBack";
                             }
                         });

TEST_F(WinMmBackendTest, NoHandlerRunsOnceCloseInputHasReturned) {
    driver.addInput({L"Held"});
    driver.addInput({L"Marker"});
    WinMmBackend& b = make();
    Gate gate;
    std::atomic<bool> closeReturned{false};
    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> lateCalls{0};
    ASSERT_TRUE(b.openInput(0, [&](unsigned, std::span<const std::uint8_t>) {
        if (closeReturned.load()) ++lateCalls;
        ++calls;
        gate.holdFirst();
    }));
    ASSERT_TRUE(b.openInput(1, inbox.handler()));

    constexpr unsigned kSent = 50;
    for (unsigned k = 0; k < kSent; ++k)
        driver.inject(0, {0x90, static_cast<std::uint8_t>(k), 0x7F});
    ASSERT_TRUE(gate.waitEntered());
    // The close starts while a handler runs and more messages wait behind it.
    std::thread closer([&] {
        b.closeInput(0);
        closeReturned.store(true);
    });
    gate.release();
    closer.join();

    // Deliveries keep their order: once this one is through, nothing of the
    // closed input is left waiting.
    driver.inject(1, {0x90, 0x3C, 0x00});
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(lateCalls.load(), 0u);
    EXPECT_GE(calls.load(), 1u);
    EXPECT_LE(calls.load(), kSent);
}

}  // namespace
}  // namespace vantrel
