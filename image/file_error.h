#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

enum class FileAction { Open, Read, Write };

// A file that cannot be opened, read or written. The message names the path
// and the cause, and with an action also what was being done:
// "Cannot open '/x/y.bin': No such file or directory".
class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path& path, const std::string& cause);
    FileError(FileAction action, const std::filesystem::path& path, const std::string& cause);
    const std::filesystem::path& path() const { return path_; }
    const std::string& cause() const { return cause_; }

private:
    std::filesystem::path path_;
    std::string cause_;
};

// A path for messages. u8string never fails to convert, unlike string() on a
// platform whose narrow encoding cannot hold every character of a path.
std::string displayPath(const std::filesystem::path& path);

// The system's words for `err`, or `fallback` when errno said nothing.
std::string errnoCause(int err, std::string_view fallback);

}  // namespace vantrel
