/*
 * Tests the signal cell in RunState: storeSignal overwrites, so only the latest stored signal is
 * seen, and takeSignal returns it while resetting the cell to None.
 */
#include "engine/run_state.h"

#include <gtest/gtest.h>

#include <vector>


namespace vantrel {
namespace {

TEST(RunState, TakeSignalYieldsTheLatestStoreOnce) {
    struct Case {
        const char* what;
        std::vector<DeviceSignal> stored;
        DeviceSignal taken;
    };
    const Case cases[] = {
        {"nothing stored", {}, DeviceSignal::None},
        {"one next", {DeviceSignal::Next}, DeviceSignal::Next},
        {"one resend", {DeviceSignal::Resend}, DeviceSignal::Resend},
        {"next then resend: the later counts",
         {DeviceSignal::Next, DeviceSignal::Resend},
         DeviceSignal::Resend},
        {"resend then next: the later counts",
         {DeviceSignal::Resend, DeviceSignal::Next},
         DeviceSignal::Next},
        {"two nexts make one", {DeviceSignal::Next, DeviceSignal::Next}, DeviceSignal::Next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunState s;
        // Stores run back to back with no take between, so two Nexts collapse into one.
        for (DeviceSignal sig : c.stored) storeSignal(s, sig);
        EXPECT_EQ(takeSignal(s), c.taken);
        EXPECT_EQ(takeSignal(s), DeviceSignal::None) << "a take clears the cell";
    }
}

}  // namespace
}  // namespace vantrel
