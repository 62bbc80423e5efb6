/*
 * Implements the POSIX side of the atomic writer. createLike makes the temporary file exclusively
 * and without following links, giving it the owner and mode of an existing regular target.
 * checkStillReplaceable repeats the target checks just before the rename. writeAll, syncAndClose
 * and replace report failures through errno, for the caller to turn into FileError.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "image/file_error.h"
#include "image/output_file_platform.h"

namespace vantrel::output_file {

namespace {

// A file this process makes without a target to take after: what the umask
// leaves of read and write for everyone, as for any new file.
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// While the new file takes on the target's owner and mode, no one else may
// open it.
constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;
// O_CREAT with O_EXCL fails with EEXIST on any existing name, O_NOFOLLOW refuses a link at that
// name, and O_CLOEXEC keeps the descriptor out of child programs.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string ownerName(uid_t uid) {
    if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

void refuseOtherNames(const std::filesystem::path& target, const struct stat& st) {
    if (st.st_nlink > 1)
        throw FileError(FileAction::Write, target,
                        "It has other names (hard links), which replacing it would part from "
                        "it; choose another output");
}

}  // namespace

int createLike(const std::filesystem::path& temp, const std::filesystem::path& target) {
    struct stat st {};
    // A missing target, or one that is not a regular file, gives nothing to copy, so the new file
    // takes the default mode less the umask.
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return open(temp.c_str(), kCreateFlags, kNewFileMode);
    refuseOtherNames(target, st);
    // Created readable and writable by its owner only, and widened by fchmod only after the owner
    // has been set.
    const int fd = open(temp.c_str(), kCreateFlags, kPrivateMode);
    if (fd < 0) return fd;
    // The owner first: a change of owner clears the set-id bits of the mode.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Reached when the owner or group differed and fchown failed, as it does for a user who
        // may not give a file away. The new file is removed instead of being kept with another
        // owner.
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        // errno is restored after close and unlink may have changed it, so the caller still sees
        // the fchown failure.
        errno = err;
        throw FileError(FileAction::Write, target,
                        st.st_uid != geteuid()
                            ? "It belongs to " + ownerName(st.st_uid) +
                                  ", and a new file made by this user could not keep its owner"
                            : std::string("Its group could not be given to a new file made by "
                                          "this user"));
    }
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits
    // of st_mode.
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        throw FileError(FileAction::Write, target,
                        errnoCause(err, "Its permissions cannot be given to the new file"));
    }
    return fd;
}

void checkStillReplaceable(const std::filesystem::path& target) {
    struct stat st {};
    // A target that has vanished since creation is accepted: the rename will simply create it.
    if (lstat(target.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode))
        throw FileError(FileAction::Write, target,
                        "It is no longer a regular file; only a regular file is ever replaced");
    refuseOtherNames(target, st);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            // A write interrupted by a signal is retried; a partial write advances the pointer and
            // loops for the rest.
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool syncAndClose(int fd) {
    const bool synced = fsync(fd) == 0;
    // errno from fsync is saved before close can overwrite it, so a sync failure is reported ahead
    // of a close failure.
    const int err = errno;
    const bool closed = close(fd) == 0;
    if (!synced) errno = err;
    return synced && closed;
}

void closeQuietly(int fd) {
    close(fd);
}

void removeQuietly(const std::filesystem::path& path) {
    unlink(path.c_str());
}

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    // The rename itself made durable too, where the system allows.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace vantrel::output_file
