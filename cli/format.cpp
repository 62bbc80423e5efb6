/*
 * Turns 8-bit byte strings into text fit for a JSON string or a UTF-8 terminal, and byte spans
 * into hex or printable-ASCII dumps. All of them share one upper-case hex digit table.
 */
#include "cli/format.h"

#include <cstdio>

namespace vantrel::cli {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Bytes 00 to 1F, 7F and the C1 range 80 to 9F; terminalText shows each of them as '.'.
bool isControl(std::uint8_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}
}  // namespace

std::string jsonString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    out += "\\u00";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string hexBytes(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string out;
    // One separator too many is reserved, a small overestimate that keeps the loop from
    // reallocating.
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k != 0) out += separator;
        out += kHexDigits[bytes[k] >> 4];
        out += kHexDigits[bytes[k] & 0x0F];
    }
    return out;
}

std::string printableAscii(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t c : bytes) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    return out;
}

std::string terminalText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (isControl(c)) {
            out += '.';
        } else if (c < 0x80) {
            out += ch;
        } else {
            // Latin-1 bytes A0 to FF become two-byte UTF-8: 0xE9 gives 0xC3 (0xC0 | 3), then 0xA9
            // (0x80 | 0x29).
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace vantrel::cli
