#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The firmware file's 8-bit texts (its version and description) and the
// device's version text, as a window shows them, in UTF-8: each byte a
// character of the platform's 8-bit code page, and every control character
// shown as '.', so that no byte of a file can break a line or move text
// about. The same bytes print the same way in vantrel-cli.
std::string fileTextToUtf8(std::string_view bytes);

// Each byte as a character of the platform's 8-bit code page: the system's
// ANSI code page on Windows, where the files come from; Latin-1 elsewhere,
// which has no code page of its own for them.
std::string codePageToUtf8(std::string_view bytes);

// One UTF-16 code unit or code point appended as UTF-8; what both code page
// readers build their text with.
void appendUtf8(std::string& out, char32_t c);

// A C0 or C1 control character, or DEL.
constexpr bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace vantrel
