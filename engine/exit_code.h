#pragma once

#include "engine/update_verify.h"
#include "engine/upgrade.h"

namespace vantrel {

// What a finished program tells its caller: vantrel-cli and a scripted window
// (--autostart) end with the same codes, so that scripts can tell a missing
// device from a stalled or refused one.
enum ExitCode : int {
    kExitOk = 0,
    kExitNoDevice = 1,
    kExitBadFile = 2,  // a file refused, unreadable or not writable; bad values
    kExitStalled = 3,  // no progress: silent, or asking for one packet again and again
    kExitCancelled = 4,
    kExitFailed = 5,     // the run could not start (its output busy too) or ended some other way
    kExitLost = 6,       // the device's ports or the MIDI system went away during the run
    kExitKeptNewer = 7,  // left alone: the device runs a newer version (a downgrade refused)
    // Written, but after its restart the device reported another version
    // than the file's, or did not answer again in time (flash --verify).
    kExitNotVerified = 8,
};

constexpr int exitCodeFor(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Updated:
        case RunOutcome::Skipped:
            return kExitOk;
        case RunOutcome::KeptNewer:
            return kExitKeptNewer;
        case RunOutcome::NoDevice:
            return kExitNoDevice;
        case RunOutcome::Stalled:
        case RunOutcome::ResendLimit:
            return kExitStalled;
        case RunOutcome::Cancelled:
            return kExitCancelled;
        case RunOutcome::Lost:
            return kExitLost;
        case RunOutcome::DeviceFatal:
        case RunOutcome::NotStarted:
        case RunOutcome::OutputBusy:
            break;
    }
    return kExitFailed;
}

constexpr int exitCodeFor(VerifyEnd end) {
    switch (end) {
        case VerifyEnd::Verified:
            return kExitOk;
        case VerifyEnd::Mismatch:
        case VerifyEnd::TimedOut:
            return kExitNotVerified;
        case VerifyEnd::Cancelled:
            return kExitCancelled;
        case VerifyEnd::Lost:
            return kExitLost;
    }
    return kExitFailed;
}

}  // namespace vantrel
