#include "tests/support/jack_server.h"

#include "tests/support/jack_registry.h"

#include <jack/jack.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::test {

namespace {

constexpr const char* kServerVar = "JACK_DEFAULT_SERVER";
constexpr const char* kNoStartVar = "JACK_NO_START_SERVER";
constexpr const char* kJackd = "jackd";
constexpr const char* kNamePrefix = "vantrel-test-";
// Short periods keep MIDI latency, and so the tests, quick. The server runs
// synchronously: it waits for a late client instead of going on without it,
// which on a busy machine (or under a sanitizer) would drop its messages.
constexpr const char* kPeriodFrames = "16";
// What jackd prints when JACK's registry has no free entry.
constexpr const char* kRegistryFullText = "Too many servers already active";
// Where jackd keeps a file per client ("jack_sem.<uid>_<server>_<client>"),
// left behind for the clients still open when a server stops.
constexpr const char* kShmDir = "/dev/shm";
constexpr const char* kClientFilePrefix = "jack_sem.";

void quiet(const char*) {}

std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void saveVar(const char* var, bool& had, std::string& old) {
    const char* value = std::getenv(var);
    had = value != nullptr;
    if (had) old = value;
}

void restoreVar(const char* var, bool had, const std::string& old) {
    if (had) {
        setenv(var, old.c_str(), 1);
    } else {
        unsetenv(var);
    }
}

bool serverAnswers(const std::string& name) {
    jack_status_t status{};
    const std::string client = name + "-probe";
    jack_client_t* probe = jack_client_open(
        client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
        name.c_str());
    if (!probe) return false;
    jack_client_close(probe);
    return true;
}

}  // namespace

PrivateJackServer::PrivateJackServer() {
    // libjack reports every refused connection on stderr; here refusals are
    // expected.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);

    saveVar(kServerVar, hadServerVar_, oldServerVar_);
    saveVar(kNoStartVar, hadNoStartVar_, oldNoStartVar_);
    for (int k = 0; k < kNamePool; ++k) {
        if (!claimName(k)) continue;
        Launch outcome = launch();
        if (outcome == Launch::RegistryFull) {
            // Once: entries that JACK does not reclaim by itself.
            const auto report = jack_registry::clearStale();
            for (const auto& line : jack_registry::clearedLines(report))
                std::fprintf(stderr, "%s\n", line.c_str());
            if (!report.cleared.empty()) outcome = launch();
            if (outcome == Launch::RegistryFull) {
                const auto now = report.cleared.empty() ? report : jack_registry::list();
                error_ =
                    "JACK refused to start another server: its registry of servers is "
                    "full.\n" +
                    jack_registry::fullReason(now) + "\n" + error_;
            }
        }
        if (outcome != Launch::NameClash) return;
        // A server of a test that died is still shutting down under this name.
        close(nameLock_);
        nameLock_ = -1;
    }
    error_ = "every private JACK server name (" + std::string(kNamePrefix) + "0 to " +
             std::to_string(kNamePool - 1) + ") is in use" + (error_.empty() ? "" : ": " + error_);
}

bool PrivateJackServer::claimName(int k) {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    const std::string name = kNamePrefix + std::to_string(k);
    const std::string lockPath = (ec ? std::string("/tmp") : dir.string()) + "/" + name + ".lock";
    // O_CLOEXEC: jackd must not hold the lock past this process.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // A server left over from a test that died: not ours to use.
    if (serverAnswers(name)) {
        close(fd);
        return false;
    }
    name_ = name;
    nameLock_ = fd;
    return true;
}

PrivateJackServer::Launch PrivateJackServer::launch() {
    const std::string jackd = findInPath(kJackd);
    if (jackd.empty()) {
        error_ = "jackd is not installed (Debian package jackd2)";
        return Launch::Failed;
    }
    char logTemplate[] = "/tmp/vantrel-jackd-XXXXXX";
    const int logFd = mkstemp(logTemplate);
    if (logFd < 0) {
        error_ = std::string("cannot make a log file for jackd: ") + std::strerror(errno);
        return Launch::Failed;
    }
    if (!logPath_.empty()) unlink(logPath_.c_str());
    logPath_ = logTemplate;

    setenv(kServerVar, name_.c_str(), 1);
    setenv(kNoStartVar, "1", 1);

    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a child of a threaded process.
    std::vector<std::string> args = {kJackd, "--no-realtime", "--sync", "-n",         name_,
                                     "-d",   "dummy",         "-p",     kPeriodFrames};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("cannot start jackd: ") + std::strerror(errno);
        close(logFd);
        return Launch::Failed;
    }
    if (pid_ == 0) {
        // Its own session keeps it out of reach of signals sent to the test's
        // process group; it gets a SIGTERM, on which it shuts down in order,
        // when the test dies.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(logFd, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        close(logFd);
        execve(jackd.c_str(), argv.data(), environ);
        _exit(127);
    }
    close(logFd);

    for (int poll = 0; poll < kReadyPolls; ++poll) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string log = readAll(logPath_);
            error_ = "jackd exited at start:\n" + log;
            if (log.find(kRegistryFullText) != std::string::npos) return Launch::RegistryFull;
            if (log.find("already active") != std::string::npos) return Launch::NameClash;
            return Launch::Failed;
        }
        // Our child is alive, and no other server had this name when we
        // claimed it: whoever answers is ours.
        if (serverAnswers(name_)) {
            running_ = true;
            return Launch::Running;
        }
        std::this_thread::sleep_for(kReadyPollPause);
    }
    error_ = "jackd did not accept clients in time:\n" + readAll(logPath_);
    stop();
    return Launch::Failed;
}

PrivateJackServer::~PrivateJackServer() {
    stop();
    if (diedUncleanly_ && launch() == Launch::Running) stop();
    removeClientFiles();
    restoreVar(kServerVar, hadServerVar_, oldServerVar_);
    restoreVar(kNoStartVar, hadNoStartVar_, oldNoStartVar_);
    if (!logPath_.empty()) unlink(logPath_.c_str());
    // Released only once the server is gone, so the next holder of the name
    // never meets it.
    if (nameLock_ >= 0) close(nameLock_);
}

void PrivateJackServer::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void PrivateJackServer::kill(int sig) {
    running_ = false;
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!reap()) stop();
}

void PrivateJackServer::stop() {
    running_ = false;
    if (pid_ <= 0) return;
    // A frozen server would take the SIGTERM only once thawed.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (reap()) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    diedUncleanly_ = true;
}

void PrivateJackServer::removeClientFiles() {
    if (name_.empty() || nameLock_ < 0) return;
    const std::string server = "_" + name_ + "_";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kShmDir, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(kClientFilePrefix, 0) == 0 && file.find(server) != std::string::npos)
            std::filesystem::remove(entry.path(), ec);
    }
}

bool PrivateJackServer::reap() {
    for (int poll = 0; poll < kStopPolls; ++poll) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            diedUncleanly_ = diedUncleanly_ || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            return true;
        }
        std::this_thread::sleep_for(kStopPollPause);
    }
    return false;
}

}  // namespace vantrel::test
