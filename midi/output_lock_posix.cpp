#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "midi/output_lock.h"

namespace vantrel {

namespace {

// Shared by every user, like /tmp itself; never taken from the environment,
// so that two programs of two users, or one with and one without a session,
// find the same locks.
constexpr const char* kLockDirectory = "/tmp/vantrel-locks";
// As /tmp: every user may make files, and only a file's owner may remove or
// rename it.
constexpr mode_t kSharedFolderMode = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
// Lock files are only read, by everyone; records only written by their owner.
constexpr mode_t kLockFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
// A lock file that vanishes between our failed open and our create (another
// program replaced it) is looked for again, this many times.
constexpr int kOpenAttempts = 4;
// Opened without waiting and without following a link: a FIFO planted for a
// lock or record file must not hold the open up, a link must not lead us.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// The one place a file descriptor is given back.
struct Fd {
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
};

std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

bool processAlive(long long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The shared folder, made if it is not there; fails with `problem` when it
// cannot be made or must not be trusted: only a folder of root's or of this
// user's will do, and, if others may write to it, only a sticky one, where
// no one can remove or replace another's file.
Fd openFolder(const std::filesystem::path& dir, std::string& problem) {
    const bool made = mkdir(dir.c_str(), kSharedFolderMode) == 0;
    if (!made && errno != EEXIST) {
        problem = "cannot make the folder " + quoted(dir) + ": " + std::strerror(errno);
        return {};
    }
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) {
        problem = errno == ENOTDIR || errno == ELOOP
                      ? quoted(dir) + " is not a folder"
                      : "cannot open the folder " + quoted(dir) + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (fstat(folder.fd, &st) != 0) {
        problem = "cannot look at " + quoted(dir) + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = quoted(dir) + " is not a folder";
        return {};
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        problem = quoted(dir) + " belongs to " + userName(st.st_uid) + ", not to root or to you";
        return {};
    }
    // Past the umask: every user must be able to make lock files in it.
    if (made && st.st_uid == geteuid() && fchmod(folder.fd, kSharedFolderMode) == 0)
        st.st_mode = (st.st_mode & ~07777) | kSharedFolderMode;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        problem = quoted(dir) + " may be written by other users and is not sticky";
        return {};
    }
    return folder;
}

enum class LockFile { Open, Foreign, Failed };

// Opens the lock file for reading, making it when it is not there. Foreign:
// something that is no lock file of ours is in its place (a link, a FIFO, a
// file with other names, one we may not read), and `problem` says what.
LockFile openLockFile(int folder, const std::string& name, Fd& out, std::string& problem) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Not O_CREAT first: with protected_regular, Linux refuses O_CREAT on
        // another user's file in a sticky folder even when it exists.
        Fd file(openat(folder, name.c_str(), O_RDONLY | kOpenFlags));
        if (file.fd < 0 && errno == ENOENT) {
            file = Fd(openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | kOpenFlags,
                             kLockFileMode));
            if (file.fd < 0 && errno == EEXIST) continue;
            // Past the umask: every user must be able to read it. Without
            // it, others cannot lock and warn; the lock still holds here.
            if (file.fd >= 0) {
                [[maybe_unused]] const int chmodded = fchmod(file.fd, kLockFileMode);
            }
        }
        if (file.fd < 0) {
            const int err = errno;
            struct stat st {};
            const bool there = fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (err == ELOOP || (there && S_ISLNK(st.st_mode))) {
                problem = "is a symbolic link of " + userName(st.st_uid) + "'s, not a lock file";
                return LockFile::Foreign;
            }
            if (there && (err == EACCES || err == EPERM)) {
                problem = "belongs to " + userName(st.st_uid) +
                          " and cannot be read: " + std::strerror(err);
                return LockFile::Foreign;
            }
            problem = "cannot open the lock file: " + std::string(std::strerror(err));
            return LockFile::Failed;
        }
        struct stat st {};
        if (fstat(file.fd, &st) != 0) {
            problem = "cannot look at the lock file: " + std::string(std::strerror(errno));
            return LockFile::Failed;
        }
        if (!S_ISREG(st.st_mode)) {
            problem = "is no plain file but something of " + userName(st.st_uid) + "'s";
            return LockFile::Foreign;
        }
        if (st.st_nlink != 1) {
            problem = "is a file of " + userName(st.st_uid) + "'s with other names";
            return LockFile::Foreign;
        }
        out = std::move(file);
        return LockFile::Open;
    }
    problem = "the lock file keeps being replaced";
    return LockFile::Failed;
}

// This user's record beside the lock, emptied and ready for the holder's
// line; none when what is there is not a plain file of this user's alone
// (the lock holds without it).
Fd openOwnRecord(int folder, const std::string& name) {
    Fd record(openat(folder, name.c_str(), O_WRONLY | O_CREAT | kOpenFlags, kLockFileMode));
    if (record.fd < 0) return {};
    struct stat st {};
    if (fstat(record.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid() || ftruncate(record.fd, 0) != 0)
        return {};
    return record;
}

// The holder, from the records beside the lock: the first one of a process
// that still runs, in a plain file that belongs to the user it names.
std::optional<output_lock::Holder> findHolder(int folder, const std::string& lockName) {
    const int listing = dup(folder);
    if (listing < 0) return std::nullopt;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return std::nullopt;
    }
    std::optional<output_lock::Holder> holder;
    std::size_t seen = 0;
    while (const dirent* entry = readdir(dir)) {
        if (++seen > output_lock::kMaxRecordSearch) break;
        const auto owner = output_lock::recordOwner(entry->d_name, lockName);
        if (!owner || owner->empty() || owner->find_first_not_of("0123456789") != std::string::npos)
            continue;
        Fd record(openat(folder, entry->d_name, O_RDONLY | kOpenFlags));
        struct stat st {};
        if (record.fd < 0 || fstat(record.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            std::to_string(st.st_uid) != *owner)
            continue;
        char text[output_lock::kMaxRecordLength];
        const ssize_t got = pread(record.fd, text, sizeof text, 0);
        if (got <= 0) continue;
        auto found =
            output_lock::parseHolder(std::string_view(text, static_cast<std::size_t>(got)));
        if (!found || !processAlive(found->pid)) continue;
        found->user = userName(st.st_uid);
        holder = std::move(found);
        break;
    }
    closedir(dir);
    return holder;
}

int lockWithoutWaiting(int fd) {
    int result = 0;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

SystemOutputLock::WarnOnce& processWarnOnce() {
    static SystemOutputLock::WarnOnce once;
    return once;
}

}  // namespace

struct SystemOutputLock::Held {
    Fd lock;
    Fd record;
};

std::filesystem::path SystemOutputLock::defaultDirectory() {
    return kLockDirectory;
}

SystemOutputLock::SystemOutputLock(std::string holder, Settings settings)
    : holder_(std::move(holder)), settings_(std::move(settings)) {}

SystemOutputLock::~SystemOutputLock() {
    release();
}

OutputLock::Claim SystemOutputLock::unlocked(const std::string& output,
                                             const std::string& problem) {
    WarnOnce& once = settings_.warnOnce != nullptr ? *settings_.warnOnce : processWarnOnce();
    return {
        Claim::Kind::Unlocked, once.first() ? output_lock::unsureText(output, problem) : "", {}};
}

OutputLock::Claim SystemOutputLock::acquire(const std::string& key, const std::string& output) {
    release();
    const std::filesystem::path dir =
        settings_.directory.empty() ? defaultDirectory() : settings_.directory;
    std::string problem;
    const Fd folder = openFolder(dir, problem);
    if (folder.fd < 0) return unlocked(output, problem);

    const std::string name = output_lock::fileName(key);
    const std::filesystem::path path = dir / name;
    Fd lock;
    switch (openLockFile(folder.fd, name, lock, problem)) {
        case LockFile::Open:
            break;
        case LockFile::Foreign:
            if (settings_.ignoreHeld)
                return {Claim::Kind::Unlocked, output_lock::ignoredText(output, std::nullopt), {}};
            return {Claim::Kind::Busy, output_lock::busyText(output, std::nullopt),
                    output_lock::foreignAdvice(output, path, problem)};
        case LockFile::Failed:
            return unlocked(output, quoted(path) + ": " + problem);
    }
    if (const int err = lockWithoutWaiting(lock.fd); err != 0) {
        if (err != EWOULDBLOCK)
            return unlocked(output, "cannot lock " + quoted(path) + ": " + std::strerror(err));
        const auto holder = findHolder(folder.fd, name);
        if (settings_.ignoreHeld)
            return {Claim::Kind::Unlocked, output_lock::ignoredText(output, holder), {}};
        return {Claim::Kind::Busy, output_lock::busyText(output, holder),
                output_lock::busyAdvice(output, holder, path)};
    }
    // The record only serves a refused program's message: the lock holds
    // without it.
    Fd record = openOwnRecord(folder.fd, output_lock::recordName(name, std::to_string(geteuid())));
    if (record.fd >= 0) {
        const std::string line = output_lock::holderRecord(holder_, getpid());
        [[maybe_unused]] const ssize_t written = pwrite(record.fd, line.data(), line.size(), 0);
    }
    held_ = std::make_unique<Held>(Held{std::move(lock), std::move(record)});
    return {};
}

void SystemOutputLock::release() {
    if (!held_) return;
    // The files stay: removing the lock file would let a program that opened
    // it just before lock a file no longer in the folder, beside one that
    // is. An emptied record names no holder.
    if (held_->record.fd >= 0) {
        [[maybe_unused]] const int emptied = ftruncate(held_->record.fd, 0);
    }
    held_.reset();
}

}  // namespace vantrel
