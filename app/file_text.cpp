/*
 * Turns texts into QString: the file's 8-bit texts and the system's own texts are read as UTF-8,
 * the code page's through codePageToUtf8.
 */
#include "app/file_text.h"

#include "app/code_page.h"

namespace vantrel {

QString fromFileText(std::string_view bytes) {
    return QString::fromStdString(fileTextToUtf8(bytes));
}

QString fromCodePage(std::string_view bytes) {
    return QString::fromStdString(codePageToUtf8(bytes));
}

QString fromSystemText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vantrel
