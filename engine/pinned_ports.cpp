#include "engine/pinned_ports.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace vantrel {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool wordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Where `wanted` stands in `name`, case ignored; npos when nowhere. With
// `whole`, only where it neither starts nor ends inside a word or number:
// "USB MIDI 1" stands whole in "USB MIDI 1:0", not in "USB MIDI 12:0".
bool containsIgnoringCase(std::string_view name, std::string_view wanted, bool whole) {
    for (std::size_t at = 0; at + wanted.size() <= name.size(); ++at) {
        if (!equalIgnoringCase(name.substr(at, wanted.size()), wanted)) continue;
        if (!whole) return true;
        const std::size_t end = at + wanted.size();
        const bool startsClean = at == 0 || !wordChar(name[at - 1]) || !wordChar(wanted.front());
        const bool endsClean =
            end == name.size() || !wordChar(name[end]) || !wordChar(wanted.back());
        if (startsClean && endsClean) return true;
    }
    return false;
}

}  // namespace

OutputChoice chooseOutput(std::string_view wanted, const std::vector<std::string>& outputs) {
    OutputChoice choice;
    // An empty name is in every name: it pins nothing.
    if (wanted.empty()) return choice;

    // From the strictest match to the loosest; the first that names any
    // output decides, and it must name exactly one.
    const std::function<bool(const std::string&)> tiers[] = {
        [&](const std::string& name) { return name == wanted; },
        [&](const std::string& name) { return equalIgnoringCase(name, wanted); },
        [&](const std::string& name) { return containsIgnoringCase(name, wanted, true); },
        [&](const std::string& name) { return containsIgnoringCase(name, wanted, false); },
    };
    for (const auto& matches : tiers) {
        for (const auto& name : outputs)
            if (matches(name)) choice.matches.push_back(name);
        if (choice.matches.empty()) continue;
        if (choice.matches.size() == 1) {
            choice.kind = OutputChoice::Kind::Found;
            choice.name = std::move(choice.matches.front());
            choice.matches.clear();
        } else {
            choice.kind = OutputChoice::Kind::Ambiguous;
        }
        return choice;
    }
    return choice;
}

}  // namespace vantrel
