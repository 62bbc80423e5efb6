/*
 * Builds the texts FileError carries. Each path goes through displayPath as UTF-8. The action form
 * puts "Cannot <verb>" in front of the quoted path and the cause.
 */
#include "image/file_error.h"

#include <system_error>

namespace vantrel {

namespace {

std::string actionMessage(FileAction action, const std::filesystem::path& path,
                          const std::string& cause) {
    // Starts as "open", so a FileAction value outside the three cases still gets a readable verb.
    const char* verb = "open";
    switch (action) {
        case FileAction::Open:
            verb = "open";
            break;
        case FileAction::Read:
            verb = "read";
            break;
        case FileAction::Write:
            verb = "write";
            break;
    }
    return std::string("Cannot ") + verb + " '" + displayPath(path) + "': " + cause;
}

}  // namespace

std::string displayPath(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string errnoCause(int err, std::string_view fallback) {
    // An errno of 0 means the failing call gave no reason, so the caller's own words stand in:
    // errnoCause(0, "Read failed") gives "Read failed".
    return err != 0 ? std::generic_category().message(err) : std::string(fallback);
}

FileError::FileError(const std::filesystem::path& path, const std::string& cause)
    : std::runtime_error("'" + displayPath(path) + "': " + cause), path_(path), cause_(cause) {}

FileError::FileError(FileAction action, const std::filesystem::path& path, const std::string& cause)
    : std::runtime_error(actionMessage(action, path, cause)), path_(path), cause_(cause) {}

}  // namespace vantrel
