#include <climits>
#include <string>

#include "app/code_page.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vantrel {

namespace {

// The thread's ANSI code page, as the files' texts have always been read;
// bytes it cannot take are read as Latin-1.
std::u16string wideText(std::string_view bytes) {
    std::u16string wide;
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return wide;
    const int length = static_cast<int>(bytes.size());
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) {
        for (char b : bytes) wide.push_back(static_cast<unsigned char>(b));
        return wide;
    }
    wide.resize(static_cast<std::size_t>(needed));
    MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), length,
                        reinterpret_cast<wchar_t*>(wide.data()), needed);
    return wide;
}

std::string toUtf8(const std::u16string& wide, bool dotControls) {
    std::string out;
    out.reserve(wide.size() * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        // No ANSI code page makes surrogate pairs, but a DBCS one could make
        // any unit; a lone surrogate becomes the replacement character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, dotControls && isControl(c) ? U'.' : c);
    }
    return out;
}

}  // namespace

std::string codePageToUtf8(std::string_view bytes) {
    return toUtf8(wideText(bytes), false);
}

std::string fileTextToUtf8(std::string_view bytes) {
    return toUtf8(wideText(bytes), true);
}

}  // namespace vantrel
