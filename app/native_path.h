#pragma once

#include <QString>

#include <exception>
#include <filesystem>

namespace vantrel {

// A path as Qt hands it over ('/' between names on every platform) in the
// platform's own form: what the loader opens and names in its errors, and
// what the log shows.
std::filesystem::path toFilesystemPath(const QString& path);
QString pathForDisplay(const QString& path);

// The text of an error the loader raised. It is made of the path's UTF-8
// form and the cause, so it is read as UTF-8 everywhere, never in the
// system's 8-bit code page, which would garble a path outside it.
QString fileErrorText(const std::exception& error);

}  // namespace vantrel
