/*
 * These code page readers are the ones used off Windows. Each byte's value is its code point, so
 * 0xE9 becomes U+00E9, which is at most two UTF-8 bytes, hence the doubled reserve. fileTextToUtf8
 * also shows each control as '.'.
 */
#include "app/code_page.h"

namespace vantrel {

std::string codePageToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) appendUtf8(out, static_cast<unsigned char>(b));
    return out;
}

std::string fileTextToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) {
        const char32_t c = static_cast<unsigned char>(b);
        appendUtf8(out, isControl(c) ? U'.' : c);
    }
    return out;
}

}  // namespace vantrel
