#pragma once

#include <cstddef>
#include <filesystem>

// What the atomic writer needs of the system; one source file per platform.
namespace vantrel::output_file {

// Creates `temp` new (never through a link, never an existing file) for
// writing, with the mode and owner of `target` when that exists. Returns
// the file's descriptor, or -1 with errno set (EEXIST: the name is taken).
// Throws FileError when `target` exists but must not be replaced: it has
// other names, or its owner cannot be kept.
int createLike(const std::filesystem::path& temp, const std::filesystem::path& target);

// Throws FileError when `target` exists and is no longer a file to replace:
// not a regular file, or one with other names.
void checkStillReplaceable(const std::filesystem::path& target);

// False with errno set when not every byte was written.
bool writeAll(int fd, const char* data, std::size_t size);
// Makes the bytes durable and closes the file; false with errno set.
bool syncAndClose(int fd);
void closeQuietly(int fd);
void removeQuietly(const std::filesystem::path& path);
// Puts `from` in place of `to` in one step; false with errno set.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantrel::output_file
