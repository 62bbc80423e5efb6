#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/found_device.h"
#include "engine/loaded_image.h"
#include "engine/port_session.h"

namespace vantrel {

class PortLayer;
class StatusSink;

namespace timing {
// How long a device that has been written is given to be switched off and on
// and answer again.
inline constexpr std::chrono::seconds kDefaultVerifyTimeout{120};
// While it is waited for, its output is probed this often: often enough to
// see it go silent while it is switched off for a second or two.
inline constexpr std::chrono::milliseconds kVerifyProbeInterval{500};
// How often the wait says how long it has left.
inline constexpr std::chrono::seconds kVerifyCountdownStep{10};
}  // namespace timing

enum class VerifyEnd {
    Verified,  // it answered again with the file's version
    Mismatch,  // it answered again with another version
    TimedOut,  // it did not answer again (or never went away) in time
    Cancelled,
    Lost,  // the MIDI system stopped
};

// "verified", "version mismatch", "not verified", "cancelled", "lost".
const char* verifyEndName(VerifyEnd end);

struct VerifyResult {
    VerifyEnd end = VerifyEnd::TimedOut;
    // The last answer heard from the device: after its restart, or before it
    // when it was never seen to restart. None when it never answered.
    std::optional<std::uint32_t> versionAfter;
    std::optional<DeviceMode> modeAfter;
    // It was seen to go away (silent, or its ports gone) before it answered.
    bool restarted = false;
};

// After a complete update, waits for the device to be switched off and on and
// asks it which version it now runs. Only the device's own ports are used,
// found again by the names they had when it was written (a device that
// restarts may come back under another port number): only its output is
// probed and only its input listened to, so no other device's answer can be
// taken for its own. An answer with the file's version counts at once; any
// other counts only once the device has been seen to go away, as a device
// not yet switched off still answers as it did before.
//
// Runs on the worker thread; requestCancel() may come from any thread.
class UpdateVerifier : public PortSession {
public:
    UpdateVerifier(PortLayer& ports, StatusSink& status, Clock& clock);

    // `device` is the one the run wrote `image` into (UpgradeRun::found()).
    VerifyResult verify(const FoundDevice& device, const LoadedImage& image,
                        Clock::Duration timeout = timing::kDefaultVerifyTimeout);

private:
    struct Ports {
        unsigned output = 0;
        unsigned input = 0;
    };
    // The device's ports as the MIDI system has them now; none while either
    // is missing.
    std::optional<Ports> findPorts(const FoundDevice& device);
    void log(const std::string& line);
};

}  // namespace vantrel
