#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Which output a name the user gave stands for: the output of exactly that
// name; else the one whose name is that name with the case ignored; else the
// one that holds it as a whole word ("USB MIDI 1" in "USB MIDI 1:0", not in
// "USB MIDI 12:0"), case ignored; else the one that holds it at all. Names on
// a real machine are long ("vantrel-devsim-2:in", "USB MIDI 24:0"), and a
// factory line wants to pin a port by the part of it that is stable.
struct OutputChoice {
    enum class Kind { Found, Unknown, Ambiguous };
    Kind kind = Kind::Unknown;
    std::string name;                  // Found: the output's full name
    std::vector<std::string> matches;  // Ambiguous: every output that would do
};

OutputChoice chooseOutput(std::string_view wanted, const std::vector<std::string>& outputs);

}  // namespace vantrel
