#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vantrel {

// A log line from a printf format, cut at a length no line of ours reaches.
// The standard attribute form: compilers that do not check printf formats
// pass it over instead of failing.
[[gnu::format(printf, 1, 2)]] inline std::string formatLine(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace vantrel
