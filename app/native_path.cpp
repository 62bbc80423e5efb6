#include "app/native_path.h"

#include <QDir>

#include "app/file_text.h"

namespace vantrel {

std::filesystem::path toFilesystemPath(const QString& path) {
    // UTF-16 goes to the wide path on Windows and to UTF-8 elsewhere, which is
    // how Qt itself names files on both.
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdU16String());
}

QString pathForDisplay(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString fileErrorText(const std::exception& error) {
    return fromSystemText(error.what());
}

}  // namespace vantrel
