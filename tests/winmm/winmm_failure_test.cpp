/*
 * Each Refusal pairs driver options with an attempt that adds devices, refreshes the backend and
 * makes a call that should fail, and gives the exact lastError text it must leave. The first test
 * runs every refusal against a freshly reset driver and a new backend. It then destroys the
 * backend and requires the driver to have no input or output open, so no failing path may leave a
 * handle behind. The second test covers an input whose buffers the driver will not prepare.
 */
#include "midi/winmm/winmm_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include "tests/winmm/backend_fixture.h"

// The WinMM backend's failures, against the fake driver: each says why, and an
// input the driver cannot give buffers to stays open but silent.

namespace vantrel {
namespace {

using fakewinmm::DriverOptions;
using fakewinmm::FakeDriver;
using winmm_test::Bytes;
using winmm_test::kDeliveryTimeout;
using winmm_test::sysEx;
using winmm_test::WinMmBackendTest;

struct Refusal {
    const char* what;
    DriverOptions options;
    // Returns the result of the call that should fail. In chains joined with &&, the earlier calls
    // must succeed so that the last one is the call that fails.
    std::function<bool(FakeDriver&, WinMmBackend&)> attempt;
    std::string reason;
};

std::vector<Refusal> refusals() {
    // The reasons join the device name to the system's text for the driver's error code. This is
    // the text for MMSYSERR_ALLOCATED.
    const std::string inUse =
        "The specified device is already in use. Wait until it is free, and then try again.";
    return {
        {"an input the system says is in use",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addInput({L"Busy In", MMSYSERR_ALLOCATED});
             // The backend was made before this device existed, so it only sees the device after
             // refresh.
             b.refresh();
             return b.openInput(0, {});
         },
         "cannot open MIDI input 'Busy In': " + inUse},
        {"an input this program has open already",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addInput({L"In"});
             b.refresh();
             // The first open succeeds and the second, on the same number, must fail. Its false is
             // what && returns.
             return b.openInput(0, {}) && b.openInput(0, {});
         },
         "MIDI input 'In' is already open in this program"},
        {"an output the system cannot open",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addOutput({L"Full Out", MMSYSERR_NOMEM});
             b.refresh();
             return b.openOutput(0);
         },
         "cannot open MIDI output 'Full Out': There is not enough memory available for this task."},
        {"an input that went after the listing: its number names another",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addInput({L"In A"});
             d.addInput({L"In B"});
             b.refresh();
             // After the removal, number 0 at the driver is In B. The backend must refuse by the
             // listed name rather than open the wrong device.
             d.removeInput(0);
             return b.openInput(0, {});
         },
         "MIDI input 'In A' has gone"},
        {"an output that went after the listing",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addOutput({L"Out A"});
             b.refresh();
             d.removeOutput(0);
             return b.openOutput(0);
         },
         "MIDI output 'Out A' has gone"},
        {"a number beyond the listing",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addInput({L"In"});
             b.refresh();
             // One input is listed and number 3 is out of range. The reason gives the count
             // listed.
             return b.openInput(3, {});
         },
         "there is no MIDI input 3 (1 listed)"},
        {"a send with no output open",
         {},
         [](FakeDriver&, WinMmBackend& b) { return b.send(sysEx(10, 10)); },
         "no MIDI output is open"},
        {"a message the driver will not prepare",
         {.outputPrepareResult = MMSYSERR_NOMEM},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addOutput({L"Out"});
             b.refresh();
             // The open succeeds, and preparing the SysEx then fails with the NOMEM set in
             // outputPrepareResult.
             return b.openOutput(0) && b.send(sysEx(10, 11));
         },
         "MIDI output 'Out' refused the message: There is not enough memory available for this "
         "task."},
        {"a SysEx to a device unplugged while open",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addOutput({L"Out"});
             b.refresh();
             const bool opened = b.openOutput(0);
             // The output stays open on the backend's side, but the fake now fails every send on
             // it.
             d.removeOutput(0);
             return opened && b.send(sysEx(10, 12));
         },
         "MIDI output 'Out' could not send: The MIDI device is no longer connected."},
        {"a note to a device unplugged while open",
         {},
         [](FakeDriver& d, WinMmBackend& b) {
             d.addOutput({L"Out"});
             b.refresh();
             const bool opened = b.openOutput(0);
             d.removeOutput(0);
             // The same unplug with a short message, so both kinds of message are checked against
             // a lost device.
             return opened && b.send(Bytes{0x90, 0x3C, 0x7F});
         },
         "MIDI output 'Out' could not send: The MIDI device is no longer connected."},
    };
}

TEST_F(WinMmBackendTest, AFailedOpenOrSendSaysWhy) {
    for (const Refusal& refusal : refusals()) {
        SCOPED_TRACE(refusal.what);
        driver.reset(refusal.options);
        // A new backend for each case, made after the reset, lists only this case's devices and
        // carries no open handle over from the last case.
        backend = std::make_unique<WinMmBackend>();
        EXPECT_FALSE(refusal.attempt(driver, *backend));
        EXPECT_EQ(backend->lastError(), refusal.reason);
        // Destroying the backend must close whatever the attempt opened. The counts below then
        // must be zero.
        backend.reset();
        EXPECT_EQ(driver.stats().openInputs, 0u);
        EXPECT_EQ(driver.stats().openOutputs, 0u);
    }
}

TEST_F(WinMmBackendTest, AnInputWhoseBuffersCannotBePreparedOpensButStaysSilent) {
    // Every prepare of an input buffer fails with NOMEM.
    driver.reset({.inputPrepareResult = MMSYSERR_NOMEM});
    driver.addInput({L"In"});
    WinMmBackend& b = make();
    // The open still succeeds: a failed prepare is not a failed open.
    ASSERT_TRUE(b.openInput(0, inbox.handler())) << b.lastError();

    driver.inject(0, sysEx(10, 13));
    driver.inject(0, {0x90, 0x3C, 0x7F});
    ASSERT_TRUE(driver.waitIdle(kDeliveryTimeout));
    // One loss for each injected message, the SysEx and the note alike.
    EXPECT_EQ(driver.stats().lostMessages, 2u) << "the input was started";
    b.closeInput(0);
    // Checked after the close, so any delivery still in flight would have had to arrive first.
    EXPECT_TRUE(inbox.items().empty());
}

}  // namespace
}  // namespace vantrel
