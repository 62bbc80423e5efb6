/*
 * Runs the RtMidi backend's JACK API against a private JACK server that is started once for the
 * whole suite and shared by every test. Each test builds a simulated device on virtual JACK ports
 * and looks up the backend's numbers for those ports by name in a fresh listing. It then opens
 * them and checks the bytes that arrive, in both directions. Callbacks fire on JACK's threads, so
 * every received message goes into an Inbox, and the test thread waits on it with a time-out.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "midi/rtmidi/rtmidi_backend.h"
#include "tests/support/jack_server.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PrivateJackServer;

// How long a message may take through the JACK server before the test gives up.
constexpr std::chrono::seconds kDeliveryTimeout{3};

// Messages that arrive on another thread, waited for with a bound.
class Inbox {
public:
    // The copy is made under the lock, and waiters are woken only after it is released, so a woken
    // next() can take the lock at once.
    void put(std::span<const std::uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(bytes.begin(), bytes.end());
        }
        arrived_.notify_all();
    }

    // The next message not yet taken, or nothing after the time-out.
    std::optional<Bytes> next() {
        std::unique_lock lock(mutex_);
        // The predicate is checked first and again after every wake-up, so a message put before
        // the call is returned without waiting. A spurious wake-up does not count as an arrival.
        // False comes back only when the time-out ends with nothing unread.
        if (!arrived_.wait_for(lock, kDeliveryTimeout,
                               [this] { return taken_ < messages_.size(); }))
            return std::nullopt;
        // Messages stay in the vector and only the read position moves, so each message is
        // returned exactly once, in arrival order.
        return messages_[taken_++];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> messages_;
    std::size_t taken_ = 0;
};

// The position of a name in a listing is the number the backend uses for that port; nullopt when
// the name is not listed.
std::optional<unsigned> indexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<unsigned>(it - names.begin());
}

class RtMidiJack : public ::testing::Test {
protected:
    // A single server serves every test of the suite, so a failed start shows up as an error in
    // each test's SetUp rather than aborting the suite.
    static void SetUpTestSuite() { server_ = std::make_unique<PrivateJackServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // Whether a server that failed to start fails the test or skips it depends on
        // PrivateJackServer::mustRun(); the skip message points to setting CI.
        if (server_->running()) return;
        if (PrivateJackServer::mustRun()) {
            FAIL() << "private JACK server did not start: " << server_->error();
        } else {
            GTEST_SKIP() << "private JACK server did not start (set CI to make this a failure): "
                         << server_->error();
        }
    }

    // A simulated device on virtual ports, and the backend's numbers for them.
    struct Wired {
        Inbox deviceHeard;
        std::unique_ptr<RtMidiVirtualDevice> device;
        unsigned input = 0;   // the backend's input where the device answers
        unsigned output = 0;  // the backend's output the device listens to
    };

    static std::unique_ptr<Wired> wire(RtMidiBackend& backend,
                                       const std::string& name = "vantrel-sim") {
        // The Wired sits on the heap and is never moved, because the device's callback keeps a
        // pointer to its deviceHeard for as long as the device lives.
        auto w = std::make_unique<Wired>();
        w->device = std::make_unique<RtMidiVirtualDevice>(
            "jack", name, [inbox = &w->deviceHeard](auto bytes) { inbox->put(bytes); });
        // Without a refresh, the backend's listing would predate the device's new ports.
        backend.refresh();
        // The crossing is deliberate: what the device sends from its output client reaches the
        // backend as an input, and the device's input client is one of the backend's outputs.
        const auto in = indexOf(backend.inputNames(), w->device->outputClient() + ":out");
        const auto out = indexOf(backend.outputNames(), w->device->inputClient() + ":in");
        // nullptr tells the caller that the virtual ports did not show up, so tests can assert on
        // it instead of using a wrong number.
        if (!in || !out) return nullptr;
        w->input = *in;
        w->output = *out;
        return w;
    }

    static inline std::unique_ptr<PrivateJackServer> server_;
};

TEST_F(RtMidiJack, ListsOtherClientsPortsNeverItsOwn) {
    Inbox ignored;  // outlives the backend that feeds it
    RtMidiBackend backend("jack");
    ASSERT_EQ(backend.name(), "jack");
    auto wired = wire(backend);
    ASSERT_TRUE(wired) << "the device's virtual ports are not listed";

    ASSERT_TRUE(backend.openInput(wired->input, [&](unsigned, auto b) { ignored.put(b); }));
    ASSERT_TRUE(backend.openOutput(wired->output));
    // Our own ports exist now; a new snapshot must still leave them out.
    backend.refresh();
    // A name that starts with the backend's client name (rfind at position 0 returning 0) is one
    // of its own ports.
    for (const auto& list : {backend.inputNames(), backend.outputNames()}) {
        for (const auto& name : list)
            EXPECT_NE(name.rfind(backend.clientName(), 0), 0u) << "own port listed: " << name;
    }
    EXPECT_TRUE(indexOf(backend.inputNames(), wired->device->outputClient() + ":out"));
    backend.closeInput(wired->input);
}

TEST_F(RtMidiJack, CarriesSysExAndNotesExactlyBothWays) {
    Inbox toolHeard;
    // 99 is not a valid input number here, so the final check passes only if the callback actually
    // stored the number it was given.
    std::atomic<unsigned> heardOn{99};
    RtMidiBackend backend("jack");
    auto wired = wire(backend);
    ASSERT_TRUE(wired);
    ASSERT_TRUE(backend.openInput(wired->input, [&](unsigned number, auto bytes) {
        heardOn = number;
        toolHeard.put(bytes);
    }));
    ASSERT_TRUE(backend.openOutput(wired->output));

    const Bytes probe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};
    ASSERT_TRUE(backend.send(probe));
    EXPECT_EQ(wired->deviceHeard.next(), probe);

    // The 256 bytes consist of 0x35 filler framed by 0xF0 and 0xF7. The row below expects the
    // whole message in one callback, not split into pieces.
    Bytes longSysEx(256, 0x35);
    longSysEx.front() = 0xF0;
    longSysEx.back() = 0xF7;
    const struct {
        const char* what;
        Bytes bytes;
    } fromDevice[] = {
        {"ProbeReply", {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x65, 0x02, 0xF7}},
        {"ResendNote (velocity 0 stays a Note On)", {0x90, 0x61, 0x00}},
        {"NextNote", {0x90, 0x51, 0x54}},
        {"256-byte SysEx in one delivery", longSysEx},
    };
    // Each row must be answered before the next one is sent, so a lost or reordered message fails
    // on its own row.
    for (const auto& row : fromDevice) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(wired->device->send(row.bytes));
        EXPECT_EQ(toolHeard.next(), row.bytes);
    }
    EXPECT_EQ(heardOn.load(), wired->input);
    backend.closeInput(wired->input);
}

TEST_F(RtMidiJack, NumbersKeepToTheirPortsWhenAnEarlierOneVanishes) {
    Inbox toolHeard;
    RtMidiBackend backend("jack");
    auto first = wire(backend, "vantrel-sim-a");
    auto second = wire(backend, "vantrel-sim-b");
    ASSERT_TRUE(first && second);
    backend.refresh();
    auto numbers = [&](const Wired& w) {
        return std::make_pair(*indexOf(backend.inputNames(), w.device->outputClient() + ":out"),
                              *indexOf(backend.outputNames(), w.device->inputClient() + ":in"));
    };
    // The one listed first goes away, so positions after it shift.
    if (numbers(*first).first > numbers(*second).first) std::swap(first, second);
    const auto [goneIn, goneOut] = numbers(*first);
    const auto [keptIn, keptOut] = numbers(*second);
    // Destroying the device removes its ports. The backend is not refreshed afterwards, so both
    // pairs of numbers still come from the earlier snapshot.
    first->device.reset();

    EXPECT_FALSE(backend.openInput(goneIn, [](unsigned, auto) {}));
    EXPECT_FALSE(backend.openOutput(goneOut));
    const Bytes probe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};
    EXPECT_FALSE(backend.send(probe)) << "sent with no output open";

    // In the current listing, keptIn now sits one place lower. It must still open the second
    // device's port rather than whatever now occupies that position.
    ASSERT_TRUE(backend.openInput(keptIn, [&](unsigned, auto b) { toolHeard.put(b); }));
    ASSERT_TRUE(backend.openOutput(keptOut));
    ASSERT_TRUE(backend.send(probe));
    EXPECT_EQ(second->deviceHeard.next(), probe);
    const Bytes note = {0x90, 0x51, 0x54};
    ASSERT_TRUE(second->device->send(note));
    EXPECT_EQ(toolHeard.next(), note);
    backend.closeInput(keptIn);

    // 1000 lies beyond every port in the snapshot and must be refused, not wrapped or clamped.
    EXPECT_FALSE(backend.openInput(1000, [](unsigned, auto) {}));
}

TEST_F(RtMidiJack, AutoTakesTheSystemThatRunsWithoutNoise) {
    Inbox ignored;
    // The device exists before "auto" is asked, so a running JACK server already has a client on
    // it when the choice is made.
    RtMidiVirtualDevice device("jack", "vantrel-sim", [&](auto b) { ignored.put(b); });

    // Anything written to stderr while the systems are tried, for example a failed ALSA open, is
    // captured and must be empty.
    testing::internal::CaptureStderr();
    std::optional<std::string> chosen;
    std::string failure;
    try {
        chosen = RtMidiBackend("auto").name();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string noise = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(chosen) << failure;
    // Without an ALSA sequencer device, only JACK can run, so "auto" must land on it. With one
    // present, either system is an acceptable choice.
    if (access("/dev/snd/seq", F_OK) != 0) {
        EXPECT_EQ(*chosen, "jack");
    } else {
        EXPECT_TRUE(*chosen == "alsa" || *chosen == "jack") << *chosen;
    }
    EXPECT_EQ(noise, "");
}

TEST(RtMidiBackendNames, UnknownSystemIsRefusedWithTheChoices) {
    try {
        RtMidiBackend backend("no-such-midi");
        FAIL() << "an unknown MIDI system was accepted";
    } catch (const std::invalid_argument& e) {
        // The message must contain the rejected name, "auto", and every API this build offers, so
        // that the user can see the choices.
        const std::string message = e.what();
        EXPECT_NE(message.find("no-such-midi"), std::string::npos) << message;
        EXPECT_NE(message.find("auto"), std::string::npos) << message;
        for (const auto& api : RtMidiBackend::compiledApis())
            EXPECT_NE(message.find(api), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace vantrel
