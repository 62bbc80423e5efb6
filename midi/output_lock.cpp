#include "midi/output_lock.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace vantrel::output_lock {

namespace {

// Enough of the name for a person looking into the directory; the hash
// tells names apart.
constexpr std::size_t kShownNameChars = 48;
constexpr std::size_t kMaxProgramChars = 64;
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = kFnvOffset;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

bool safeChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '-' || c == '_');
}

bool printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
}

}  // namespace

std::string fileName(std::string_view output) {
    std::string name = "out-";
    for (std::size_t k = 0; k < output.size() && k < kShownNameChars; ++k)
        name += safeChar(output[k]) ? output[k] : '_';
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(output)));
    return name + hash + ".lock";
}

std::string holderRecord(std::string_view program, long long pid) {
    std::string clean;
    for (const char c : program.substr(0, kMaxProgramChars)) clean += printable(c) ? c : '?';
    return std::to_string(pid) + " " + clean + "\n";
}

std::optional<Holder> parseHolder(std::string_view record) {
    Holder holder;
    const auto [end, ec] =
        std::from_chars(record.data(), record.data() + record.size(), holder.pid);
    if (ec != std::errc{} || holder.pid <= 0) return std::nullopt;
    record.remove_prefix(static_cast<std::size_t>(end - record.data()));
    if (record.empty() || record.front() != ' ') return std::nullopt;
    record.remove_prefix(1);
    const auto line = record.find('\n');
    if (line == std::string_view::npos) return std::nullopt;  // still being written
    record = record.substr(0, line);
    if (record.empty() || record.size() > kMaxProgramChars) return std::nullopt;
    for (const char c : record)
        if (!printable(c)) return std::nullopt;
    holder.program = std::string(record);
    return holder;
}

std::string busyText(std::string_view output, const std::optional<Holder>& holder) {
    const std::string who = holder ? holder->program + " (pid " + std::to_string(holder->pid) + ")"
                                   : std::string("another program");
    return "output '" + std::string(output) + "' is being written by " + who +
           "; wait for it to finish";
}

std::string unsureText(std::string_view output, std::string_view problem) {
    return "cannot make sure that no other program writes to output '" + std::string(output) +
           "': " + std::string(problem);
}

}  // namespace vantrel::output_lock
