/*
 * Builds the names and texts of the output lock. fileName() turns an output key into a lock file
 * name. recordName() and recordOwner() write and read the per-owner holder file names beside it,
 * and holderRecord() and parseHolder() write and read the "pid program" line such a file holds.
 * The remaining functions compose the messages for an output that is busy, cannot be locked, is
 * written despite the lock, or is written without one. All of it works on strings alone; no file
 * is opened here.
 */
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
// The longest program name a holder record keeps; parseHolder() refuses a longer one.
constexpr std::size_t kMaxProgramChars = 64;
// The longest owner part kept in a record file name.
constexpr std::size_t kMaxOwnerChars = 64;
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kRecordSuffix = ".holder";
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a over the bytes of `text`: each byte is XORed in, then the hash is multiplied by the
// prime, wrapping in 64 bits.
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
    // Only ASCII letters, digits, '-' and '_'; the check against 0x80 keeps std::isalnum from
    // judging bytes above ASCII by the locale.
    return u < 0x80 && (std::isalnum(u) || c == '-' || c == '_');
}

bool printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII only: space through '~'.
    return u >= 0x20 && u < 0x7F;
}

// "out-x-0123.lock" as "out-x-0123".
std::string_view stem(std::string_view lockName) {
    return lockName.ends_with(kLockSuffix)
               ? lockName.substr(0, lockName.size() - kLockSuffix.size())
               : lockName;
}

std::string quoted(const std::filesystem::path& path) {
    const auto text = path.u8string();
    // The UTF-8 bytes inside single quotes, so a path with spaces still reads clearly in a
    // message.
    return "'" + std::string(text.begin(), text.end()) + "'";
}

// "vantrel-cli (pid 1234, user bob)", or "another program".
std::string holderName(const std::optional<Holder>& holder, bool withUser) {
    if (!holder) return "another program";
    std::string name = holder->program + " (pid " + std::to_string(holder->pid);
    if (withUser && !holder->user.empty()) name += ", user " + holder->user;
    return name + ")";
}

constexpr const char* kHowToGoOn =
    "; if no program writes to it any more, or the one that does hangs, run again with "
    "--ignore-lock";

}  // namespace

std::string fileName(std::string_view key) {
    std::string name = "out-";
    // Keeps at most kShownNameChars characters of the key and shows each unsafe one as '_'. Keys
    // whose shown parts match, such as "a b" and "a_b", still differ in the hash.
    for (std::size_t k = 0; k < key.size() && k < kShownNameChars; ++k)
        name += safeChar(key[k]) ? key[k] : '_';
    char hash[24];
    // A '-' and sixteen hex digits with leading zeros make 17 characters; with the terminator they
    // fit the 24-byte buffer.
    std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(key)));
    return name + hash + std::string(kLockSuffix);
}

std::string recordName(std::string_view lockName, std::string_view owner) {
    // The stem of the lock name, then '.', then the owner cut to kMaxOwnerChars with unsafe
    // characters as '_', then the suffix: "out-x-0123.lock" and owner "bob" give
    // "out-x-0123.bob.holder".
    std::string name(stem(lockName));
    name += '.';
    for (std::size_t k = 0; k < owner.size() && k < kMaxOwnerChars; ++k)
        name += safeChar(owner[k]) ? owner[k] : '_';
    return name + std::string(kRecordSuffix);
}

std::optional<std::string> recordOwner(std::string_view name, std::string_view lockName) {
    const std::string_view head = stem(lockName);
    const std::string_view tail = kRecordSuffix;
    // The name must hold the stem, a '.', at least one owner character and the suffix; the size
    // check also keeps name[head.size()] in range.
    if (name.size() <= head.size() + 1 + tail.size() || !name.starts_with(head) ||
        name[head.size()] != '.' || !name.ends_with(tail))
        return std::nullopt;
    const std::string_view owner =
        name.substr(head.size() + 1, name.size() - head.size() - 1 - tail.size());
    // An owner with any character that recordName() would have replaced is refused.
    for (const char c : owner)
        if (!safeChar(c)) return std::nullopt;
    return std::string(owner);
}

std::string holderRecord(std::string_view program, long long pid) {
    std::string clean;
    // Cut to kMaxProgramChars, with each non-printable character shown as '?', so the line meets
    // parseHolder()'s checks on length and characters.
    for (const char c : program.substr(0, kMaxProgramChars)) clean += printable(c) ? c : '?';
    // For example, pid 1234 and program "vantrel-cli" give "1234 vantrel-cli" and a newline.
    return std::to_string(pid) + " " + clean + "\n";
}

std::optional<Holder> parseHolder(std::string_view record) {
    Holder holder;
    const auto [end, ec] =
        std::from_chars(record.data(), record.data() + record.size(), holder.pid);
    // Refuses text that does not start with a number, and any pid of zero or below.
    if (ec != std::errc{} || holder.pid <= 0) return std::nullopt;
    record.remove_prefix(static_cast<std::size_t>(end - record.data()));
    // Exactly one space must follow the pid.
    if (record.empty() || record.front() != ' ') return std::nullopt;
    record.remove_prefix(1);
    const auto line = record.find('\n');
    if (line == std::string_view::npos) return std::nullopt;  // still being written
    record = record.substr(0, line);
    // An empty program name, or one longer than kMaxProgramChars, is refused.
    if (record.empty() || record.size() > kMaxProgramChars) return std::nullopt;
    for (const char c : record)
        if (!printable(c)) return std::nullopt;
    holder.program = std::string(record);
    return holder;
}

std::string busyText(std::string_view output, const std::optional<Holder>& holder) {
    // Leaves out the user, for the short status line; busyAdvice() and ignoredText() name the
    // user.
    return "output '" + std::string(output) + "' is being written by " + holderName(holder, false) +
           "; wait for it to finish";
}

std::string busyAdvice(std::string_view output, const std::optional<Holder>& holder,
                       const std::filesystem::path& lockFile) {
    // Names the lock file so the reader can look at it, and ends with the kHowToGoOn hint.
    return "Output '" + std::string(output) + "' is locked by " + holderName(holder, true) +
           " through " + quoted(lockFile) + kHowToGoOn;
}

std::string foreignAdvice(std::string_view output, const std::filesystem::path& lockFile,
                          std::string_view problem) {
    // `problem` is placed straight after the quoted path, then the same hint follows.
    return "Output '" + std::string(output) + "' cannot be locked: " + quoted(lockFile) + " " +
           std::string(problem) + kHowToGoOn;
}

std::string ignoredText(std::string_view output, const std::optional<Holder>& holder) {
    return "Warning: output '" + std::string(output) + "' is being written by " +
           holderName(holder, true) + "; writing to it anyway (--ignore-lock)";
}

std::string unsureText(std::string_view output, std::string_view problem) {
    return "Warning: cannot make sure that no other program writes to output '" +
           std::string(output) + "': " + std::string(problem) + "; writing without a lock";
}

}  // namespace vantrel::output_lock
