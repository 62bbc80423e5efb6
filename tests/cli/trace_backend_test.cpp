#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/trace_backend.h"
#include "engine/virtual_clock.h"
#include "midi/memory_backend.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct TraceFixture : ::testing::Test {
    VirtualClock clock;
    MemoryBackend memory{clock, clock};
    std::ostringstream out;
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
    const std::vector<std::uint8_t> probe = {0xF0, 0x41, 0x00, 0xF7};
    EXPECT_TRUE(trace.send(probe));
    memory.inject(0, {0x90, 0x51, 0x54}, 1500us);
    clock.advance(2ms);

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

TEST_F(TraceFixture, PassesFailuresThroughAndNoticesAFailedWrite) {
    memory.addPortPair({.name = "a", .outputOpens = false});
    memory.addPortPair({.name = "b", .sendFails = true});
    TraceBackend trace(memory, out, clock);
    trace.refresh();
    EXPECT_FALSE(trace.openOutput(0));
    ASSERT_TRUE(trace.openOutput(1));
    const std::vector<std::uint8_t> msg = {0xF0, 0xF7};
    EXPECT_FALSE(trace.send(msg));
    EXPECT_NE(out.str().find(R"("port":"b")"), std::string::npos) << out.str();
    EXPECT_TRUE(trace.ok());

    out.setstate(std::ios::badbit);
    trace.send(msg);
    EXPECT_FALSE(trace.ok());
}

}  // namespace
}  // namespace vantrel::cli
