#pragma once

#include <QString>

#include <string_view>

namespace vantrel {

// app/code_page.h's texts as Qt takes them: the file's 8-bit texts with
// control characters shown as '.', and plain code page bytes.
QString fromFileText(std::string_view bytes);
QString fromCodePage(std::string_view bytes);

// Texts the system itself makes (log lines, error messages, port names) are
// UTF-8 on every platform.
QString fromSystemText(std::string_view text);

}  // namespace vantrel
