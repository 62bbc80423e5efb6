#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/trace_backend.h"
#include "engine/virtual_clock.h"
#include "sim/memory_backend.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

// How long a test waits for another thread before it calls the wait failed.
constexpr auto kTestTimeout = 10s;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A stream buffer that holds every write until it is opened, like a disk
// that has stalled, and tells when a write is waiting.
class GatedBuf final : public std::streambuf {
public:
    // False when no write came within the test's time-out.
    bool awaitStuckWrite() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kTestTimeout, [this] { return stuck_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lock(mutex_);
        ++stuck_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --stuck_;
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int stuck_ = 0;
    std::string text_;
};

// Opens the gate when a test ends early, so that the trace's writer can
// finish and the trace be destroyed. Declared after the trace.
struct OpenOnExit {
    GatedBuf& gate;
    ~OpenOnExit() { gate.open(); }
};

// Runs `traffic` on a thread of its own while the stream may be stuck, so that
// a message that waits for the stream fails the test instead of hanging it.
// False when the traffic did not finish in time; the gate is opened then, so
// that the thread can end.
bool finishesWhileStuck(GatedBuf& gate, const std::function<void()>& traffic) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread([&] {
        traffic();
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock lock(mutex);
        inTime = done.wait_for(lock, kTestTimeout, [&] { return finished; });
    }
    if (!inTime) gate.open();
    thread.join();
    return inTime;
}

struct TraceFixture : ::testing::Test {
    VirtualClock clock;
    MemoryBackend memory{clock, clock};
    std::ostringstream out;
    const std::vector<std::uint8_t> probe = {0xF0, 0x41, 0x00, 0xF7};
};

TEST_F(TraceFixture, RecordsBothDirectionsWithTimePortAndBytes) {
    memory.addPortPair({.name = "dev \"A\""});
    clock.advance(7ms);  // the trace counts from its own start, not the clock's
    TraceBackend trace(memory, out, clock);
    trace.refresh();

    std::vector<std::vector<std::uint8_t>> delivered;
    ASSERT_TRUE(trace.openInput(0, [&](unsigned, std::span<const std::uint8_t> bytes) {
        delivered.emplace_back(bytes.begin(), bytes.end());
    }));
    ASSERT_TRUE(trace.openOutput(0));
    clock.advance(5ms);
    EXPECT_TRUE(trace.send(probe));
    memory.inject(0, {0x90, 0x51, 0x54}, 1500us);
    clock.advance(2ms);
    trace.flush();

    EXPECT_EQ(lines(out.str()),
              (std::vector<std::string>{
                  R"({"t_us":5000,"dir":"out","port":"dev \"A\"","bytes":"F0 41 00 F7"})",
                  R"({"t_us":6500,"dir":"in","port":"dev \"A\"","bytes":"90 51 54"})",
              }));
    ASSERT_EQ(delivered.size(), 1u) << "the handler still gets every message";
    EXPECT_EQ(delivered[0], (std::vector<std::uint8_t>{0x90, 0x51, 0x54}));
    ASSERT_EQ(memory.sent().size(), 1u);
    EXPECT_EQ(memory.sent()[0].bytes, probe);
    EXPECT_TRUE(trace.ok());
}

// A reply the transport sends by itself is written after the request that
// caused it (it leaves as that arrives), and the caller hears of it too.
TEST_F(TraceFixture, RecordsAnArmedReplyAfterItsRequest) {
    memory.addPortPair({.name = "dev"});
    memory.setArmedReplies(true);
    TraceBackend trace(memory, out, clock);
    trace.refresh();
    std::vector<std::string> heard;
    ASSERT_TRUE(trace.openInput(
        0, [&](unsigned, std::span<const std::uint8_t>) { heard.push_back("request"); }));
    ASSERT_TRUE(trace.openOutput(0));
    const std::vector<std::uint8_t> next = {0x90, 0x51, 0x54};
    const MidiBackend::ArmedCase cases[] = {{next, probe}};
    ASSERT_TRUE(trace.armReply(0, cases, [&](std::size_t which, std::span<const std::uint8_t>) {
        heard.push_back("sent " + std::to_string(which));
    }));
    memory.inject(0, next, 2ms);
    clock.advance(3ms);
    trace.flush();

    EXPECT_EQ(lines(out.str()),
              (std::vector<std::string>{
                  R"({"t_us":2000,"dir":"in","port":"dev","bytes":"90 51 54"})",
                  R"({"t_us":2000,"dir":"out","port":"dev","bytes":"F0 41 00 F7"})",
              }));
    EXPECT_EQ(heard, (std::vector<std::string>{"sent 0", "request"}));
    EXPECT_EQ(trace.disarmReply(), std::optional<std::size_t>(0));
    ASSERT_EQ(memory.sent().size(), 1u);
    EXPECT_EQ(memory.sent()[0].bytes, probe);
}

TEST_F(TraceFixture, PassesFailuresThroughAndNoticesAFailedWrite) {
    memory.addPortPair({.name = "a", .outputOpens = false});
    memory.addPortPair({.name = "b", .sendFails = true});
    TraceBackend trace(memory, out, clock);
    trace.refresh();
    EXPECT_FALSE(trace.openOutput(0));
    EXPECT_EQ(trace.lastError(), memory.lastError());
    ASSERT_TRUE(trace.openOutput(1));
    EXPECT_FALSE(trace.send(probe));
    EXPECT_EQ(trace.lastError(), memory.lastError());
    EXPECT_FALSE(trace.lastError().empty());
    trace.flush();
    EXPECT_NE(out.str().find(R"("port":"b")"), std::string::npos) << out.str();
    EXPECT_TRUE(trace.ok());

    out.setstate(std::ios::badbit);  // the writer is idle after flush()
    trace.send(probe);
    trace.flush();
    EXPECT_FALSE(trace.ok());
}

TEST_F(TraceFixture, DeliveriesAndSendsDoNotWaitForAStuckStream) {
    GatedBuf gate;
    std::ostream stuck(&gate);
    memory.addPortPair({.name = "dev"});
    TraceBackend trace(memory, stuck, clock);
    OpenOnExit release{gate};
    trace.refresh();
    int delivered = 0;  // on whichever thread advances the clock
    ASSERT_TRUE(trace.openInput(0, [&](unsigned, std::span<const std::uint8_t>) { ++delivered; }));
    ASSERT_TRUE(trace.openOutput(0));
    memory.inject(0, {0x90, 0x51, 0x54}, 1ms);
    memory.inject(0, {0x90, 0x51, 0x00}, 2ms);
    const std::vector<std::uint8_t> second = {0xF0, 0x41, 0x01, 0xF7};

    // The first line gets the writer stuck; everything after it passes while
    // the writer waits.
    ASSERT_TRUE(finishesWhileStuck(gate, [&] {
        trace.send(probe);
        if (!gate.awaitStuckWrite()) {
            ADD_FAILURE() << "the first line never reached the stream";
            return;
        }
        clock.advance(3ms);
        trace.send(second);
    })) << "a delivery or a send waited for the stream";
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(gate.text(), "") << "the stream was still stuck";

    gate.open();
    trace.flush();
    EXPECT_EQ(lines(gate.text()),
              (std::vector<std::string>{
                  R"({"t_us":0,"dir":"out","port":"dev","bytes":"F0 41 00 F7"})",
                  R"({"t_us":1000,"dir":"in","port":"dev","bytes":"90 51 54"})",
                  R"({"t_us":2000,"dir":"in","port":"dev","bytes":"90 51 00"})",
                  R"({"t_us":3000,"dir":"out","port":"dev","bytes":"F0 41 01 F7"})",
              }));
    EXPECT_TRUE(trace.ok());
}

TEST_F(TraceFixture, AStreamTooFarBehindLosesLinesAndSaysSo) {
    GatedBuf gate;
    std::ostream stuck(&gate);
    memory.addPortPair({.name = "dev"});
    TraceBackend trace(memory, stuck, clock);
    OpenOnExit release{gate};
    trace.refresh();
    ASSERT_TRUE(trace.openOutput(0));
    ASSERT_TRUE(finishesWhileStuck(gate, [&] {
        trace.send(probe);
        if (!gate.awaitStuckWrite()) {
            ADD_FAILURE() << "the first line never reached the stream";
            return;
        }
        for (std::size_t k = 0; k < TraceBackend::kMaxBacklog; ++k) trace.send(probe);
        EXPECT_TRUE(trace.ok()) << "a full backlog has lost nothing yet";
        EXPECT_TRUE(trace.send(probe)) << "the message itself still goes out";
        EXPECT_FALSE(trace.ok());
    }));

    gate.open();
    trace.flush();
    EXPECT_EQ(lines(gate.text()).size(), TraceBackend::kMaxBacklog + 1);
    EXPECT_EQ(memory.sent().size(), TraceBackend::kMaxBacklog + 2);
}

TEST_F(TraceFixture, DestructionWritesWhatIsStillQueued) {
    memory.addPortPair({.name = "dev"});
    {
        TraceBackend trace(memory, out, clock);
        trace.refresh();
        ASSERT_TRUE(trace.openOutput(0));
        trace.send(probe);
        trace.send(probe);
    }
    EXPECT_EQ(lines(out.str()).size(), 2u);
}

}  // namespace
}  // namespace vantrel::cli
