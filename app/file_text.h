#pragma once

#include <QString>

#include <string_view>

namespace vantrel {

// The firmware file's 8-bit texts (its version and description) and the
// device's version text, as the window shows them: each byte a character of
// the platform's 8-bit code page, and every control character shown as '.',
// so that no byte of a file can break a line or move text about. The same
// bytes print the same way in vantrel-cli.
QString fromFileText(std::string_view bytes);

// Each byte as a character of the platform's 8-bit code page: the system's
// ANSI code page on Windows, where the files come from; Latin-1 elsewhere,
// which has no code page of its own for them.
QString fromCodePage(std::string_view bytes);

// Texts the system itself makes (log lines, error messages, port names) are
// UTF-8 on every platform.
QString fromSystemText(std::string_view text);

}  // namespace vantrel
