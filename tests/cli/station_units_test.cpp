// Which units a station writes, as units come, stay, restart and go.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/station_units.h"

namespace vantrel::cli {
namespace {

constexpr auto kUpdate = DeviceMode::Update;
constexpr auto kNormal = DeviceMode::Normal;
constexpr std::optional<DeviceMode> kSilent = std::nullopt;

// One step of a station's life on one output "a": a scan that heard `mode`
// (with `there` false: the output has gone), or the end of the unit's run.
struct Step {
    enum Kind { Scan, Ended } kind = Scan;
    std::optional<DeviceMode> mode = kSilent;
    bool there = true;
    bool writes = false;  // for a scan: whether a unit is written now
};

Step scan(std::optional<DeviceMode> mode, bool writes) {
    return {Step::Scan, mode, true, writes};
}
Step gone() {
    return {Step::Scan, kSilent, false, false};
}
Step ended() {
    return {Step::Ended};
}

// Each case runs on a fresh StationUnits. For a scan step, present() is given the outputs on the
// station, and answered("a", mode) must say whether a unit is written now. Ended steps only call
// ended("a") and are not checked.
TEST(StationUnits, WritesAUnitOnceWhileItStays) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The cases are cumulative histories of one output. For example, "unplugged and plugged in
    // again" passes a step where "a" is absent before it answers in update mode again, and that
    // absence is what makes it count as new.
    const Case cases[] = {
        {"nothing answers", {scan(kSilent, false), scan(kSilent, false)}},
        {"a unit in update mode", {scan(kUpdate, true)}},
        {"a unit in normal mode is written (it is given its restart)", {scan(kNormal, true)}},
        {"still in update mode after its transfer: the same unit",
         {scan(kUpdate, true), ended(), scan(kUpdate, false), scan(kUpdate, false)}},
        {"restarted with the new firmware: stays written",
         {scan(kUpdate, true), ended(), scan(kSilent, false), scan(kNormal, false),
          scan(kNormal, false)}},
        {"back in its updater after a restart: written again",
         {scan(kUpdate, true), ended(), scan(kSilent, false), scan(kUpdate, true)}},
        {"back in its updater from normal mode: written again",
         {scan(kUpdate, true), ended(), scan(kNormal, false), scan(kUpdate, true)}},
        {"unplugged and plugged in again: a new unit",
         {scan(kUpdate, true), ended(), gone(), scan(kUpdate, true)}},
        {"a normal-mode unit that never restarts is not tried again",
         {scan(kNormal, true), ended(), scan(kNormal, false), scan(kNormal, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationUnits units;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            if (step.kind == Step::Ended) {
                units.ended("a");
                continue;
            }
            // "b" is always listed, so the presence list is never empty and only "a" comes and
            // goes.
            units.present(step.there ? std::vector<std::string>{"a", "b"}
                                     : std::vector<std::string>{"b"});
            // A gone step reports presence only; answered() is not called for an output that is
            // not listed.
            if (step.there) {
                // The step index in the message tells which step of the history disagreed, since
                // SCOPED_TRACE names only the case.
                EXPECT_EQ(units.answered("a", step.mode), step.writes) << "step " << k;
            }
        }
    }
}

// History is kept per output name. The end of a run on "a" does not stop "b" from being written.
// "a" answering in update mode again, with no restart or absence after its run, is not written.
TEST(StationUnits, OneUnitsHistoryIsNotAnothers) {
    StationUnits units;
    EXPECT_TRUE(units.answered("a", kUpdate));
    units.ended("a");
    EXPECT_TRUE(units.answered("b", kUpdate));
    EXPECT_FALSE(units.answered("a", kUpdate));
}

}  // namespace
}  // namespace vantrel::cli
