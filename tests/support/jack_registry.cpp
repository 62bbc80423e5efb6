/*
 * Reads jackd2's machine-wide registry of servers, held in shared memory, and can clear entries
 * whose servers are gone. walk() does all the work. It takes JACK's own System V semaphore lock
 * first, then maps the registry file read-write and checks its header against the layout given
 * here. Finally it goes through the eight server slots. list() and clearStale() are thin calls
 * into walk(), and the text helpers at the end turn the resulting Report into messages.
 */
#include "tests/support/jack_registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace vantrel::test::jack_registry {

namespace {

// jackd2's registry layout (common/shm.h): a header of six fields, then
// eight server slots of {pid_t pid; char name[257];}, then the segment
// table. The header records its own length and the registry's, so a layout
// other than this one is recognised and left alone.
constexpr std::uint32_t kMagic = 0x4a41434b;  // "JACK"
// The value in the registry's type field that means POSIX shared memory; layoutProblem rejects any
// other value.
constexpr std::uint32_t kPosixShm = 1;
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kTypeAt = 8;
constexpr std::size_t kSizeAt = 12;
constexpr std::size_t kHeaderLengthAt = 16;
constexpr std::size_t kServersAt = 24;
constexpr std::size_t kMaxServers = 8;
constexpr std::size_t kServerNameBytes = 257;
// Each slot takes 4 bytes of pid plus 257 of name, which is 261, padded to 264. That makes the
// header 24 + 8 × 264 = 2136 bytes.
constexpr std::size_t kServerStride = 264;  // pid, name, padding to 4 bytes
constexpr std::size_t kHeaderLength = kServersAt + kMaxServers * kServerStride;

constexpr key_t kJackSemaphoreKey = 0x282929;
constexpr const char* kJackTmpDir = "/dev/shm";
constexpr const char* kRegistryFile = "/dev/shm/jack-shm-registry";

std::uint32_t readU32(const unsigned char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

std::string why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// JACK's registry lock, taken as jackd takes it: one System V semaphore,
// made on first use, with SEM_UNDO so that a process that dies holding it
// gives it back.
class RegistryLock {
public:
    // If the semaphore does not exist yet, it is created with one slot and raised to 1, which is
    // its unlocked state. That raise uses no SEM_UNDO, so the 1 remains after this process exits.
    explicit RegistryLock(key_t key) {
        id_ = semget(key, 0, 0);
        if (id_ < 0 && errno == ENOENT) {
            id_ = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
            if (id_ >= 0) {
                sembuf open{0, 1, 0};
                if (semop(id_, &open, 1) != 0) {
                    error_ = why("cannot set up JACK's registry lock");
                    return;
                }
            } else if (errno == EEXIST) {
                id_ = semget(key, 0, 0);
            }
        }
        if (id_ < 0) {
            error_ = why("cannot reach JACK's registry lock");
            return;
        }
        // SEM_UNDO makes the kernel return the decrement if this process dies while holding the
        // lock.
        sembuf take{0, -1, SEM_UNDO};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kLockTimeout);
        // The millisecond time-out is split into whole seconds plus nanoseconds. For example, 2500
        // ms becomes 2 s and 500 × 1,000,000 ns; the 5000 ms used here becomes 5 s and 0 ns.
        const timespec limit{static_cast<time_t>(seconds.count()),
                             static_cast<long>((kLockTimeout - seconds).count() * 1000000)};
        if (semtimedop(id_, &take, 1, &limit) != 0) {
            error_ = why("cannot take JACK's registry lock");
            return;
        }
        held_ = true;
    }
    ~RegistryLock() {
        if (!held_) return;
        // Giving back with SEM_UNDO cancels the adjustment recorded when the lock was taken, so
        // nothing is undone twice at exit.
        sembuf give{0, 1, SEM_UNDO};
        semop(id_, &give, 1);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    bool held() const { return held_; }
    const std::string& error() const { return error_; }

private:
    int id_ = -1;
    bool held_ = false;
    std::string error_;
};

// The registry file mapped read-write; empty when there is none.
class Mapping {
public:
    // There are three outcomes: a missing file sets absent(), a successful map sets bytes(), and
    // anything else leaves bytes() null with error() set. walk() checks absent() first because an
    // absent file also has null bytes.
    explicit Mapping(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                absent_ = true;
            } else {
                error_ = why("cannot open " + path);
            }
            return;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            error_ = why("cannot read " + path);
        } else if (static_cast<std::size_t>(st.st_size) < kHeaderLength) {
            error_ = path + " is shorter than JACK's registry header";
        } else {
            void* at = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (at == MAP_FAILED) {
                error_ = why("cannot map " + path);
            } else {
                bytes_ = static_cast<unsigned char*>(at);
                length_ = st.st_size;
            }
        }
        // The descriptor can be closed here because the mapping stays valid after the file is
        // closed.
        close(fd);
    }
    ~Mapping() {
        if (bytes_) munmap(bytes_, length_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool absent() const { return absent_; }
    unsigned char* bytes() const { return bytes_; }
    std::size_t length() const { return length_; }
    const std::string& error() const { return error_; }

private:
    unsigned char* bytes_ = nullptr;
    std::size_t length_ = 0;
    bool absent_ = false;
    std::string error_;
};

std::string layoutProblem(const Mapping& m) {
    const unsigned char* b = m.bytes();
    if (readU32(b + kMagicAt) != kMagic) return "it does not start with JACK's magic number";
    if (readU32(b + kTypeAt) != kPosixShm) return "it is not a POSIX shared-memory registry";
    // The registry's own size field must equal the file's length, a second guard, along with the
    // header length check, against a layout different from the one given here.
    if (readU32(b + kSizeAt) != m.length()) return "its recorded size is not its length";
    if (readU32(b + kHeaderLengthAt) != kHeaderLength)
        return "its header has a length this harness does not know";
    return {};
}

// "jack-UID:NAME:" as jackd records it; false for anything else.
bool parseSlotName(const std::string& raw, Server& out) {
    constexpr std::string_view prefix = "jack-";
    // For "jack-1000:default:", the colon is at index 9, so the uid is 1000 and the name is
    // substr(10, 18 − 9 − 2), giving "default".
    if (!raw.starts_with(prefix) || !raw.ends_with(':')) return false;
    const auto colon = raw.find(':', prefix.size());
    // This rejects an empty uid ("jack-:x:") and an empty name ("jack-1000::", where 10 >= 10).
    if (colon == std::string::npos || colon == prefix.size() || colon + 1 >= raw.size() - 1)
        return false;
    uid_t uid = 0;
    for (std::size_t k = prefix.size(); k < colon; ++k) {
        if (raw[k] < '0' || raw[k] > '9') return false;
        uid = uid * 10 + static_cast<uid_t>(raw[k] - '0');
    }
    out.uid = uid;
    out.name = raw.substr(colon + 1, raw.size() - colon - 2);
    return true;
}

bool processExists(pid_t pid) {
    // EPERM still means the process exists, just owned by another user, so only ESRCH counts as
    // gone.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether something accepts connections on the server's socket. A live
// server in another PID namespace shows no process here but still listens.
bool socketAnswers(const Place& place, const Server& s) {
    const std::string path =
        place.socketDir + "/jack_" + s.name + "_" + std::to_string(s.uid) + "_0";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path too long for a socket cannot be checked: count it as answering.
    if (path.size() >= sizeof addr.sun_path) return true;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // Only a refused connection or a missing socket file counts as silent. Every other error is
    // taken as a possible live server, which keeps the entry.
    const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                         (errno != ECONNREFUSED && errno != ENOENT);
    close(fd);
    return answers;
}

Report walk(const Place& place, bool clear) {
    Report report;
    // The lock is held until walk() returns, so the registry is read and changed only while the
    // lock is held.
    RegistryLock lock(place.lockKey);
    if (!lock.held()) {
        report.error = lock.error();
        return report;
    }
    Mapping m(place.registryPath);
    if (m.absent()) {
        // A machine where no JACK server has run has no registry file; that is reported as success
        // with no servers.
        report.ok = true;
        return report;
    }
    if (!m.bytes()) {
        report.error = m.error();
        return report;
    }
    if (const auto problem = layoutProblem(m); !problem.empty()) {
        report.error = place.registryPath + " left alone: " + problem;
        return report;
    }
    for (std::size_t k = 0; k < kMaxServers; ++k) {
        unsigned char* slot = m.bytes() + kServersAt + k * kServerStride;
        Server s;
        std::int32_t pid;
        std::memcpy(&pid, slot, sizeof pid);
        // A pid of 0 marks an empty slot, which is neither listed nor cleared.
        if (pid == 0) continue;
        s.pid = pid;
        const char* name = reinterpret_cast<const char*>(slot + sizeof pid);
        const std::string raw(name, strnlen(name, kServerNameBytes));
        // A name this parser does not recognise is reported as live and never cleared, since its
        // socket cannot be derived from it.
        if (!parseSlotName(raw, s)) {
            s.name = raw;
            report.live.push_back(s);
            continue;
        }
        // An entry is cleared only when clearing was asked for, its pid is positive, the process
        // is gone, and its socket does not answer.
        if (clear && pid > 0 && !processExists(pid) && !socketAnswers(place, s)) {
            // What jackd itself does to an entry it reclaims.
            std::memset(slot, 0, kServerStride);
            report.cleared.push_back(s);
        } else {
            report.live.push_back(s);
        }
    }
    report.ok = true;
    return report;
}

}  // namespace

Place systemPlace() {
    return {kRegistryFile, kJackTmpDir, kJackSemaphoreKey};
}

Report list(const Place& place) {
    return walk(place, false);
}

Report clearStale(const Place& place) {
    return walk(place, true);
}

std::string describe(const std::vector<Server>& servers) {
    std::string text;
    for (const auto& s : servers) {
        if (!text.empty()) text += ", ";
        text += "'" + s.name + "' (pid " + std::to_string(s.pid) + ")";
    }
    return text;
}

std::vector<std::string> clearedLines(const Report& report) {
    std::vector<std::string> lines;
    for (const auto& s : report.cleared)
        lines.push_back("Cleared JACK's registry entry of server '" + s.name + "' (pid " +
                        std::to_string(s.pid) + "): that process no longer exists.");
    return lines;
}

std::string fullReason(const Report& report) {
    if (!report.ok)
        return "JACK's registry of servers could not be checked for stale entries (" +
               report.error + "); nothing was cleared.";
    // For example: "JACK's registry of servers holds 8 of at most 8 servers: 'a' (pid 12), …".
    // When the registry is full, a hint to stop one server follows.
    std::string text = "JACK's registry of servers holds " + std::to_string(report.live.size()) +
                       " of at most " + std::to_string(kMaxServers) + " servers";
    if (!report.live.empty()) text += ": " + describe(report.live);
    text += ". No entry is stale (each process still exists), so none was cleared";
    if (report.live.size() >= kMaxServers) text += ": stop one of these servers to run the test";
    return text + ".";
}

}  // namespace vantrel::test::jack_registry
