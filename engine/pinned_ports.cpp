#include "engine/pinned_ports.h"

#include <algorithm>

namespace vantrel {

OutputChoice chooseOutput(std::string_view wanted, const std::vector<std::string>& outputs) {
    OutputChoice choice;
    // An empty name is in every name: it pins nothing.
    if (wanted.empty()) return choice;

    const auto exact = std::count(outputs.begin(), outputs.end(), wanted);
    if (exact == 1) {
        choice.kind = OutputChoice::Kind::Found;
        choice.name = std::string(wanted);
        return choice;
    }
    if (exact > 1) {
        choice.kind = OutputChoice::Kind::Ambiguous;
        choice.matches.assign(exact, std::string(wanted));
        return choice;
    }
    for (const auto& name : outputs)
        if (name.find(wanted) != std::string::npos) choice.matches.push_back(name);
    if (choice.matches.size() == 1) {
        choice.kind = OutputChoice::Kind::Found;
        choice.name = std::move(choice.matches.front());
        choice.matches.clear();
    } else if (choice.matches.size() > 1) {
        choice.kind = OutputChoice::Kind::Ambiguous;
    }
    return choice;
}

}  // namespace vantrel
