/*
 * The Windows side of writing an output file through a temporary one. createLike refuses a target
 * with other names and creates a new temporary file, and writeAll and syncAndClose fill it and
 * flush it. checkStillReplaceable looks at the target again, and replace moves the temporary file
 * over it. closeQuietly and removeQuietly clean up without reporting errors.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "image/file_error.h"
#include "image/output_file_platform.h"

namespace vantrel::output_file {

namespace {

// Windows keeps a replaced file's rights in its folder's ACLs, which the new
// file inherits: only the names can be checked here.
DWORD linkCount(const std::filesystem::path& target) {
    const HANDLE file =
        CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A target that cannot be opened, absent ones included, counts as 0 names, so refuseOtherNames
    // lets it through.
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD links = GetFileInformationByHandle(file, &info) ? info.nNumberOfLinks : 0;
    CloseHandle(file);
    return links;
}

void refuseOtherNames(const std::filesystem::path& target) {
    // One name is the file alone; only two or more (hard links) are refused.
    if (linkCount(target) > 1)
        throw FileError(FileAction::Write, target,
                        "It has other names (hard links), which replacing it would part from "
                        "it; choose another output");
}

}  // namespace

int createLike(const std::filesystem::path& temp, const std::filesystem::path& target) {
    refuseOtherNames(target);
    // _O_EXCL: CREATE_NEW, which never opens an existing file or link.
    return _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

void checkStillReplaceable(const std::filesystem::path& target) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(target, ec);
    // An absent target, or one whose status cannot be read, has nothing to replace and passes.
    if (!std::filesystem::exists(status)) return;
    // symlink_status does not follow links, so a symbolic link or a directory now standing at the
    // target is refused.
    if (!std::filesystem::is_regular_file(status))
        throw FileError(FileAction::Write, target,
                        "It is no longer a regular file; only a regular file is ever replaced");
    refuseOtherNames(target);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so each call carries at most 2^30
        // bytes: 3 GiB goes out in three calls.
        const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
        const int done = _write(fd, data, chunk);
        // A short write only advances the data and loops; a negative result leaves _write's errno
        // for the caller.
        if (done < 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool syncAndClose(int fd) {
    const bool synced = _commit(fd) == 0;
    // Kept so that a failing _close cannot overwrite the reason the commit failed.
    const int err = errno;
    const bool closed = _close(fd) == 0;
    if (!synced) errno = err;
    return synced && closed;
}

void closeQuietly(int fd) {
    _close(fd);
}

void removeQuietly(const std::filesystem::path& path) {
    _wremove(path.c_str());
}

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Only access denied keeps its own errno (EACCES); every other failure is reported as EIO.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

}  // namespace vantrel::output_file
