/*
 * Checks chooseOutput, which picks one output name for a wanted string, against a table of cases
 * that compares kind, name and matches. The rows show the order of preference: an exact name, then
 * the same name with case ignored, then the wanted string as a whole word, then as any part with
 * case ignored. Several hits in the first tier that has any give Ambiguous with all the tied
 * names. No hit at all, or an empty string, gives Unknown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pinned_ports.h"

namespace vantrel {
namespace {

using Kind = OutputChoice::Kind;
using Names = std::vector<std::string>;

TEST(ChooseOutput, ExactNameFirstThenCaseThenWholeWordsThenAnyPart) {
    // Each rule has a rival here: "dev-1" is also a part of "dev-12:in", "USB MIDI 1" is the start
    // of "USB MIDI 12:0", "twin" is listed twice, and "Synth Port" is a part of "SYNTH PORT 2"
    // once case is ignored.
    const Names outputs{"dev-1:in",   "dev-12:in",   "dev-2:in",     "Midi Through:Port-0",
                        "twin",       "twin",        "USB MIDI 1:0", "USB MIDI 12:0",
                        "Synth Port", "SYNTH PORT 2"};
    struct Case {
        const char* what;
        std::string wanted;
        Kind kind;
        std::string name;
        Names matches;
    };
    const std::vector<Case> cases{
        {"exact", "dev-1:in", Kind::Found, "dev-1:in", {}},
        {"exact, though others contain it too", "dev-2:in", Kind::Found, "dev-2:in", {}},
        {"a part of one name", "Through", Kind::Found, "Midi Through:Port-0", {}},
        {"a whole word in one name, a part of another", "dev-1", Kind::Found, "dev-1:in", {}},
        {"a port number that is the start of another",
         "USB MIDI 1",
         Kind::Found,
         "USB MIDI 1:0",
         {}},
        {"a part of two names", "dev-", Kind::Ambiguous, "", {"dev-1:in", "dev-12:in", "dev-2:in"}},
        {"a whole word in two names",
         "in",
         Kind::Ambiguous,
         "",
         {"dev-1:in", "dev-12:in", "dev-2:in"}},
        {"an exact name twice", "twin", Kind::Ambiguous, "", {"twin", "twin"}},
        {"no such output", "dev-3", Kind::Unknown, "", {}},
        {"case ignored when nothing matches exactly", "DEV-1:IN", Kind::Found, "dev-1:in", {}},
        {"the exact case wins over another case", "Synth Port", Kind::Found, "Synth Port", {}},
        {"case ignored in a part", "through", Kind::Found, "Midi Through:Port-0", {}},
        {"empty pins nothing", "", Kind::Unknown, "", {}},
    };
    // Every check streams c.what, so a failing row names itself.
    for (const auto& c : cases) {
        const OutputChoice choice = chooseOutput(c.wanted, outputs);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        EXPECT_EQ(choice.name, c.name) << c.what;
        EXPECT_EQ(choice.matches, c.matches) << c.what;
    }
}

TEST(ChooseOutput, NoOutputsAtAll) {
    // An empty list leaves nothing to match, so even a non-empty wanted string gives Unknown.
    EXPECT_EQ(chooseOutput("dev", {}).kind, Kind::Unknown);
}

}  // namespace
}  // namespace vantrel
