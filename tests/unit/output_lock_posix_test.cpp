// The POSIX lock's own promises: a private directory, and a lock that goes
// with its process however the process ends. Windows builds compile this
// file to no tests: its lock has no directory rules and no fork().
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "midi/output_lock.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        std::random_device random;
        path = fs::temp_directory_path() /
               ("vantrel-posix-lock-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Restores one environment variable when it goes.
struct EnvVar {
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) old_ = value;
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PosixOutputLock, LocksLiveInTheUsersRuntimeDirectoryOrAPrivateOneInTmp) {
    EnvVar runtime("XDG_RUNTIME_DIR");
    const fs::path tmp = fs::path("/tmp") / ("vantrel-" + std::to_string(geteuid()));
    setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    EXPECT_EQ(SystemOutputLock::defaultDirectory(), fs::path("/run/user/4321/vantrel"));
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(SystemOutputLock::defaultDirectory(), tmp) << "a relative one is not trusted";
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(SystemOutputLock::defaultDirectory(), tmp);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SystemOutputLock::defaultDirectory(), tmp);
}

TEST(PosixOutputLock, TheHolderIsWrittenIntoAPrivateFileAndClearedWhenItLetsGo) {
    TempDir temp;
    const fs::path dir = temp.path / "locks";
    SystemOutputLock lock("vantrel-cli", dir);
    std::string why;
    ASSERT_TRUE(lock.acquire("dev:in", why)) << why;

    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made for this user alone";
    const fs::path file = dir / output_lock::fileName("dev:in");
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fileText(file), std::to_string(getpid()) + " vantrel-cli\n");

    lock.release();
    EXPECT_EQ(fileText(file), "") << "no holder named once it has gone";
}

TEST(PosixOutputLock, ADirectoryOthersMayWriteToOrThatIsNoDirectoryIsRefused) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& dir, const fs::path& elsewhere);
        std::string problem;  // after the directory's name
    };
    const Case cases[] = {
        {"group-writable",
         [](const fs::path& d, const fs::path&) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0770);  // past the umask
         },
         " may be written by other users"},
        {"world-writable, as /tmp is",
         [](const fs::path& d, const fs::path&) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 01777);
         },
         " may be written by other users"},
        {"a link to a private directory",
         [](const fs::path& d, const fs::path& elsewhere) {
             mkdir(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, d);
         },
         " is not a directory"},
        {"a file", [](const fs::path& d, const fs::path&) { std::ofstream(d) << "x"; },
         " is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path dir = temp.path / "locks";
        c.make(dir, temp.path / "elsewhere");
        SystemOutputLock lock("vantrel-cli", dir);
        std::string why;
        EXPECT_FALSE(lock.acquire("dev:in", why));
        EXPECT_EQ(why, "cannot make sure that no other program writes to output 'dev:in': '" +
                           dir.string() + "'" + c.problem);
    }
}

TEST(PosixOutputLock, ADirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
    constexpr uid_t kNobody = 65534;
    TempDir temp;
    const fs::path dir = temp.path / "locks";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    SystemOutputLock lock("vantrel-cli", dir);
    std::string why;
    EXPECT_FALSE(lock.acquire("dev:in", why));
    EXPECT_EQ(why, "cannot make sure that no other program writes to output 'dev:in': '" +
                       dir.string() + "' belongs to another user");
}

TEST(PosixOutputLock, ALinkPlantedForTheLockFileIsNotFollowed) {
    TempDir temp;
    const fs::path victim = temp.path / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, temp.path / output_lock::fileName("dev:in"));
    SystemOutputLock lock("vantrel-cli", temp.path);
    std::string why;
    EXPECT_FALSE(lock.acquire("dev:in", why));
    EXPECT_TRUE(why.rfind("cannot make sure that no other program writes to output 'dev:in': "
                          "cannot open ",
                          0) == 0)
        << why;
    EXPECT_EQ(fileText(victim), "keep me");
}

// The holder is killed outright: no destructor runs, and still the lock goes.
TEST(PosixOutputLock, TheLockGoesWithItsProcessHoweverItEnds) {
    TempDir temp;
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        SystemOutputLock lock("child-program", temp.path);
        std::string why;
        const char acquired = lock.acquire("dev:in", why) ? '1' : '0';
        [[maybe_unused]] const ssize_t told = write(ready[1], &acquired, 1);
        char never;
        [[maybe_unused]] const ssize_t waited = read(hold[0], &never, 1);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char acquired = 0;
    ASSERT_EQ(read(ready[0], &acquired, 1), 1);
    ASSERT_EQ(acquired, '1');

    SystemOutputLock lock("parent-program", temp.path);
    std::string why;
    EXPECT_FALSE(lock.acquire("dev:in", why));
    EXPECT_EQ(why, "output 'dev:in' is being written by child-program (pid " +
                       std::to_string(child) + "); wait for it to finish");

    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(hold[1]);
    EXPECT_TRUE(lock.acquire("dev:in", why)) << why;
}

}  // namespace
}  // namespace vantrel

#endif  // _WIN32
