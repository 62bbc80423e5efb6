/*
 * Turns text a user typed into model ID and version bytes, and warns about model ID bytes no
 * device can answer to. Each parser returns an empty optional and fills `why` with the rejected
 * text when the input does not fit.
 */
#include "image/user_input.h"

#include <cctype>
#include <cstdio>

namespace vantrel {

namespace {

// MIDI data bytes run from 00 to 7F; every byte from 80 hex up is a status byte.
constexpr std::uint8_t kFirstNonDataByte = 0x80;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Passed through unsigned char so that a negative char gives std::tolower no undefined
    // behaviour.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

}  // namespace

std::optional<ModelId> parseModelIdChars(std::string_view text, std::string& why) {
    ModelId id{};
    if (text.size() != id.size()) {
        why = "a model ID is exactly 5 characters, got " + std::to_string(text.size()) + " (" +
              quoted(text) + ")";
        return std::nullopt;
    }
    // Each character is taken as a raw byte, so bytes from 80 hex up get through here and are
    // named later by modelIdHighBytesWarning.
    for (std::size_t k = 0; k < id.size(); ++k) id[k] = static_cast<std::uint8_t>(text[k]);
    return id;
}

std::optional<ModelId> parseModelIdHex(std::string_view text, std::string& why) {
    ModelId id{};
    std::size_t digits = 0;
    for (const char c : text) {
        // Spaces and colons are skipped anywhere, doubled, leading or trailing: "41:42 43 44 45"
        // parses.
        if (c == ' ' || c == ':') continue;
        const int value = hexValue(c);
        // Checked before writing, so an eleventh digit is refused rather than written past the end
        // of the ID.
        if (value < 0 || digits == 2 * id.size()) {
            why = "a model ID in hex is exactly 10 hex digits (4142434445), got " + quoted(text);
            return std::nullopt;
        }
        // Two digits fill one byte: '4' makes it 04, then '1' makes it 41. This works because id
        // starts zeroed.
        id[digits / 2] = static_cast<std::uint8_t>(id[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * id.size()) {
        why = "a model ID in hex is exactly 10 hex digits (4142434445), got " + quoted(text);
        return std::nullopt;
    }
    return id;
}

std::optional<VersionChars> parseVersionText(std::string_view text, std::string& why) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'V' || rest.front() == 'v')) rest.remove_prefix(1);
    // "1.00" is how the version is shown: the dot sits after the first character.
    if (rest.size() == 4 && rest[1] == '.') {
        return VersionChars{static_cast<std::uint8_t>(rest[0]), static_cast<std::uint8_t>(rest[2]),
                            static_cast<std::uint8_t>(rest[3])};
    }
    // The equal sizes mean the three-character form takes no V: "V100" leaves "100" but is
    // refused.
    if (rest.size() == 3 && rest.size() == text.size()) {
        return VersionChars{static_cast<std::uint8_t>(rest[0]), static_cast<std::uint8_t>(rest[1]),
                            static_cast<std::uint8_t>(rest[2])};
    }
    why = "a version is 3 characters (100), or as shown (1.00 or V1.00), got " + quoted(text);
    return std::nullopt;
}

std::string modelIdHighBytesWarning(const ModelId& id) {
    std::string bytes;
    for (const std::uint8_t b : id) {
        if (b < kFirstNonDataByte) continue;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        bytes += (bytes.empty() ? "" : ", ") + std::string(hex);
    }
    if (bytes.empty()) return {};
    // One byte prints as 2 characters ("80"); a second adds ", FF", so a longer string means
    // several bytes.
    const bool several = bytes.size() > 2;
    return std::string(several ? "model ID bytes " : "model ID byte ") + bytes +
           (several ? " are not MIDI data bytes" : " is not a MIDI data byte") +
           " (80 hex or more): no device can answer to this model ID";
}

}  // namespace vantrel
