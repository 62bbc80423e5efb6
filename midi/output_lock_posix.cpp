#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "midi/output_lock.h"

namespace vantrel {

struct SystemOutputLock::Held {
    int fd = -1;
};

namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Only a directory of this user's that no one else may write to will do:
// anywhere else another user could plant a lock file to keep us out, or a
// link to make us truncate a file of theirs.
bool usePrivateDirectory(const std::filesystem::path& dir, std::string& problem) {
    if (mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        problem = "cannot make the directory " + quoted(dir) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        problem = "cannot look at " + quoted(dir) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = quoted(dir) + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        problem = quoted(dir) + " belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = quoted(dir) + " may be written by other users";
        return false;
    }
    return true;
}

std::optional<output_lock::Holder> readHolder(int fd) {
    char record[output_lock::kMaxRecordLength];
    const ssize_t got = pread(fd, record, sizeof record, 0);
    if (got <= 0) return std::nullopt;
    return output_lock::parseHolder(std::string_view(record, static_cast<std::size_t>(got)));
}

int lockWithoutWaiting(int fd) {
    int result = 0;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path SystemOutputLock::defaultDirectory() {
    // The runtime directory is the user's own and goes with the session; an
    // empty or relative value is not one to trust.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "vantrel";
    return std::filesystem::path("/tmp") / ("vantrel-" + std::to_string(geteuid()));
}

SystemOutputLock::SystemOutputLock(std::string holder, std::filesystem::path directory)
    : holder_(std::move(holder)), directory_(std::move(directory)) {}

SystemOutputLock::~SystemOutputLock() {
    release();
}

bool SystemOutputLock::acquire(const std::string& output, std::string& why) {
    release();
    const std::filesystem::path dir = directory_.empty() ? defaultDirectory() : directory_;
    std::string problem;
    if (!usePrivateDirectory(dir, problem)) {
        why = output_lock::unsureText(output, problem);
        return false;
    }
    const std::filesystem::path path = dir / output_lock::fileName(output);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        why = output_lock::unsureText(output,
                                      "cannot open " + quoted(path) + ": " + std::strerror(errno));
        return false;
    }
    if (const int err = lockWithoutWaiting(fd); err != 0) {
        why = err == EWOULDBLOCK ? output_lock::busyText(output, readHolder(fd))
                                 : output_lock::unsureText(output, "cannot lock " + quoted(path) +
                                                                       ": " + std::strerror(err));
        close(fd);
        return false;
    }
    // The record only serves a refused program's message: the lock holds
    // without it.
    const std::string record = output_lock::holderRecord(holder_, getpid());
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, record.data(), record.size(), 0);
    }
    held_ = std::make_unique<Held>(Held{fd});
    return true;
}

void SystemOutputLock::release() {
    if (!held_) return;
    // The file stays: removing it would let a program that opened it just
    // before lock a file no longer in the directory, beside one that is. A
    // record left behind names no holder once the lock is gone.
    [[maybe_unused]] const int emptied = ftruncate(held_->fd, 0);
    close(held_->fd);
    held_.reset();
}

}  // namespace vantrel
