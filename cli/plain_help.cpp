#include "cli/plain_help.h"

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

// What each option's value is, by its long name; anything else is a VALUE.
const std::map<std::string, std::string>& valueWords() {
    static const std::map<std::string, std::string> words = {
        {"api", "NAME"},        {"port", "NAME"},      {"trace", "FILE"},
        {"report", "FILE"},     {"body", "FILE"},      {"out", "FILE"},
        {"stall-timeout", "SECONDS"}, {"max-resends", "N"}, {"model", "ABCDE"},
        {"model-hex", "HEX"},   {"version", "VERSION"}, {"byte8", "BYTE"},
        {"byte9", "BYTE"},
    };
    return words;
}

// Options the table does not name: a time-out or a wait is in seconds, a
// "-ms" option in milliseconds.
std::string valueWord(const CLI::Option& option) {
    const auto& names = option.get_lnames();
    if (!names.empty()) {
        const auto it = valueWords().find(names.front());
        if (it != valueWords().end()) return it->second;
        if (names.front().find("timeout") != std::string::npos ||
            names.front() == "wait")
            return "SECONDS";
        if (names.front().ends_with("-ms")) return "MS";
    }
    return "VALUE";
}

// "0.1 to 86400" of a type name holding "[0.1 - 86400]"; none without one.
std::optional<std::string> rangeOf(const std::string& type) {
    const auto open = type.find('[');
    const auto close = type.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    const std::string inside = type.substr(open + 1, close - open - 1);
    const auto dash = inside.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    return inside.substr(0, dash) + " to " + inside.substr(dash + 3);
}

std::string plainText(const CLI::Option& option) {
    std::vector<std::string> notes;
    // A range check says "FLOAT in [0.1 - 86400]"; the words are the numbers.
    if (const auto range = rangeOf(option.get_type_name())) notes.push_back(*range);
    if (!option.get_default_str().empty()) notes.push_back("default " + option.get_default_str());
    if (option.get_required()) notes.push_back("required");
    for (const CLI::Option* other : option.get_excludes())
        notes.push_back("not with " + other->get_name());

    std::string text;
    if (!option.get_positional() && !option.get_type_name().empty()) text = valueWord(option);
    if (option.get_expected_max() == CLI::detail::expected_max_vector_size && !text.empty())
        text += " ...";
    if (!notes.empty()) {
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
        text += (text.empty() ? "(" : " (") + joined + ")";
    }
    return text;
}

}  // namespace

void usePlainHelp(CLI::App& app) {
    for (CLI::Option* option : app.get_options()) {
        if (option->get_lnames() == std::vector<std::string>{"help"}) continue;
        const std::string text = plainText(*option);
        // An empty text would leave the parser's own in place.
        option->option_text(text.empty() ? " " : text);
    }
    for (CLI::App* sub : app.get_subcommands({})) usePlainHelp(*sub);
}

}  // namespace vantrel::cli
