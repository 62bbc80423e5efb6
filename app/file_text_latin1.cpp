/*
 * Reads code page bytes as Latin-1, one character per byte.
 */
#include "app/file_text.h"

namespace vantrel {

QString fromCodePage(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace vantrel
