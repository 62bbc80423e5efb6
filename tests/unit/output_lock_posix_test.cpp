// The POSIX lock's own promises: one folder for every user, nothing another
// user put there is followed, written or emptied, and a lock that goes with
// its process however the process ends. Windows builds compile this file to
// no tests: its lock has no folder modes, links or fork().
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "midi/output_lock.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Kind = OutputLock::Claim::Kind;

// kKey is what the lock file name is derived from (tests find the file through
// output_lock::fileName(kKey)); kOutput is the output name the messages quote.
constexpr const char* kKey = "jack:demo/uid0:dev:in";
constexpr const char* kOutput = "dev:in";
// A uid other than root's; also used as the gid given to setgid and chown.
constexpr uid_t kNobody = 65534;

struct TempDir {
    TempDir() {
        std::random_device random;
        path = fs::temp_directory_path() /
               ("vantrel-posix-lock-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directory(path);
        // Owner-only, so no other user can put anything in the folder the tests make their lock
        // folders in.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Gives an empty string for a missing file as well as an empty one.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Restores one environment variable when it goes.
struct EnvVar {
    // getenv gives null when the variable is unset, so old_ stays empty and the destructor unsets
    // rather than setting an empty value.
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) old_ = value;
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // Borrowed pointer: the name must outlive the EnvVar, as the string literals passed here do.
    const char* name_;
    std::optional<std::string> old_;
};

std::string ownName() {
    const passwd* entry = getpwuid(geteuid());
    // The test expects the lock's advice to name the user in this same form.
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(geteuid());
}

// A child process that takes the lock (as another user when `uid` is given),
// holds it until told, and says whether it got it.
class Holder {
public:
    // Two pipes: ready carries one byte, '1' or '0', from child to parent; hold is never written,
    // so the child's read on it returns only once the parent's end is closed or the child is
    // killed. If a pipe cannot be made, nothing is forked and taken() stays false.
    Holder(const fs::path& dir, const char* program, std::optional<uid_t> uid = std::nullopt) {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            char acquired = '0';
            // setgid comes before setuid because once the process is no longer root it could not
            // change its group.
            if (!uid || (setgid(*uid) == 0 && setuid(*uid) == 0)) {
                // The lock is made in the child, so it belongs to that process and goes with it.
                SystemOutputLock lock(program, {dir});
                acquired = lock.acquire(kKey, kOutput).kind == Kind::Taken ? '1' : '0';
                [[maybe_unused]] const ssize_t told = write(ready[1], &acquired, 1);
                char never;
                // Blocks, holding the lock, until the parent closes hold_ or kills the child.
                [[maybe_unused]] const ssize_t waited = read(hold[0], &never, 1);
            } else {
                // A child that could not switch user still answers '0', so the parent's read does
                // not wait forever.
                [[maybe_unused]] const ssize_t told = write(ready[1], &acquired, 1);
            }
            // _exit skips static destructors and atexit handlers inherited from the test process,
            // so the child runs no test framework teardown.
            _exit(0);
        }
        // Closing its copy of the write end lets the parent's read return 0 if the child dies
        // without answering.
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char acquired = 0;
        // Waits for the child's answer, so the lock's state is settled when the constructor
        // returns.
        taken_ = read(ready[0], &acquired, 1) == 1 && acquired == '1';
        close(ready[0]);
    }
    ~Holder() { kill(); }
    // Killed outright: no destructor of its runs.
    void kill() {
        // Does nothing with no child or after an earlier kill(), so the destructor after an
        // explicit kill() is a no-op.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Reaping the child makes sure it is gone, and its lock with it, before the caller tries
        // the lock again.
        waitpid(pid_, &status, 0);
        close(hold_);
        pid_ = -1;
    }
    bool taken() const { return taken_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool taken_ = false;
};

TEST(PosixOutputLock, EveryUserAndSessionSharesOneFolder) {
    EnvVar runtime("XDG_RUNTIME_DIR");
    // An absolute path, a relative one and an empty value all leave the folder at
    // /tmp/vantrel-locks, as does an unset variable below; EnvVar puts the variable back
    // afterwards.
    for (const char* value : {"/run/user/4321", "relative/dir", ""}) {
        setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_EQ(SystemOutputLock::defaultDirectory(), fs::path("/tmp/vantrel-locks")) << value;
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SystemOutputLock::defaultDirectory(), fs::path("/tmp/vantrel-locks"));
}

TEST(PosixOutputLock, TheFolderIsStickyForAllAndTheLockFileIsNeverWritten) {
    TempDir temp;
    const fs::path dir = temp.path / "locks";
    // Under umask 077 a folder or file made with default modes would be owner-only; the 01777 and
    // 0644 expected below show the modes do not come from the umask.
    const mode_t umaskBefore = umask(077);  // as strict as a user may have it
    SystemOutputLock lock("vantrel-cli", {dir});
    const auto claim = lock.acquire(kKey, kOutput);
    // Restored before the ASSERT, so a failure cannot leave the process umask changed.
    umask(umaskBefore);
    ASSERT_EQ(claim.kind, Kind::Taken) << claim.text;

    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "sticky and open to every user, like /tmp";
    const fs::path file = dir / output_lock::fileName(kKey);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user can open it to lock it";
    // The lock file stays empty; who holds it is written to a separate record named from the lock
    // file and the effective uid.
    EXPECT_EQ(st.st_size, 0);

    const fs::path record =
        dir / output_lock::recordName(output_lock::fileName(kKey), std::to_string(geteuid()));
    // The record is "<pid> <program>\n".
    EXPECT_EQ(fileText(record), std::to_string(getpid()) + " vantrel-cli\n");
    lock.release();
    // fileText gives "" for a missing file too, so this accepts a record either emptied or
    // removed.
    EXPECT_EQ(fileText(record), "") << "no holder named once it has gone";
}

// A folder that someone else controls could have its files swapped under
// us: no lock is taken there, and the run writes after one warning.
TEST(PosixOutputLock, AFolderThatCannotBeTrustedOrMadeGivesAWarningAndNoLock) {
    // make builds something at the folder's path before the lock is made; problem is the text
    // expected right after the quoted folder path in the warning.
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
        std::string problem;  // after the folder's name
    };
    const std::vector<Case> cases = {
        {"writable by others and not sticky",
         [](const fs::path& d, const fs::path&) {
             // mkdir's mode is cut by the umask, so chmod then sets exactly 0777.
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0777);
         },
         "' may be written by other users and is not sticky"},
        {"a link to a folder",
         [](const fs::path& d, const fs::path& elsewhere) {
             // The folder the link points to is itself sticky and open, so the refusal can only
             // come from the link.
             mkdir(elsewhere.c_str(), 01777);
             fs::create_directory_symlink(elsewhere, d);
         },
         "' is not a folder"},
        {"a file", [](const fs::path& d, const fs::path&) { std::ofstream(d) << "x"; },
         "' is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path dir = temp.path / "locks";
        c.make(dir, temp.path / "elsewhere");
        SystemOutputLock::WarnOnce once;
        // A fresh WarnOnce per case, so each case's warning is returned rather than held back as
        // already said; the second field is the --ignore-lock setting, off here.
        SystemOutputLock lock("vantrel-cli", {dir, false, &once});
        const auto claim = lock.acquire(kKey, kOutput);
        EXPECT_EQ(claim.kind, Kind::Unlocked);
        EXPECT_EQ(claim.text,
                  "Warning: cannot make sure that no other program writes to output "
                  "'dev:in': '" +
                      dir.string() + c.problem + "; writing without a lock");
        EXPECT_FALSE(fs::exists(temp.path / "elsewhere" / output_lock::fileName(kKey)))
            << "nothing made through the link";
    }
    SystemOutputLock::WarnOnce once;
    // No folder can be made under /proc, which drives the case of a folder that cannot be made.
    SystemOutputLock lock("vantrel-cli", {"/proc/vantrel-locks", false, &once});
    const auto claim = lock.acquire(kKey, kOutput);
    EXPECT_EQ(claim.kind, Kind::Unlocked) << "a folder that cannot be made";
    EXPECT_TRUE(contains(claim.text, "cannot make the folder '/proc/vantrel-locks'")) << claim.text;
}

TEST(PosixOutputLock, AFolderOfAnotherUserIsNotTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    TempDir temp;
    const fs::path dir = temp.path / "locks";
    // Sticky and open like /tmp, so only the owner differs from a folder that would be accepted.
    ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    SystemOutputLock::WarnOnce once;
    SystemOutputLock lock("vantrel-cli", {dir, false, &once});
    const auto claim = lock.acquire(kKey, kOutput);
    EXPECT_EQ(claim.kind, Kind::Unlocked);
    EXPECT_TRUE(contains(claim.text, "'" + dir.string() + "' belongs to ")) << claim.text;
    EXPECT_TRUE(contains(claim.text, ", not to root or to you")) << claim.text;
}

// Whatever someone put where the lock file goes keeps us off the output (it
// may stand for a writer we cannot see), is named, and is left exactly as
// it was: never followed, opened for writing or emptied.
TEST(PosixOutputLock, SomethingElseWhereTheLockFileGoesIsLeftAloneAndRefuses) {
    // Each case plants a different thing at the lock file's path; the victim is what a link would
    // lead to.
    struct Case {
        const char* what;
        std::function<void(const fs::path& lockFile, const fs::path& victim)> plant;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"a symbolic link", [](const fs::path& l, const fs::path& v) { fs::create_symlink(v, l); },
         "is a symbolic link of"},
        {"a hard link", [](const fs::path& l, const fs::path& v) { fs::create_hard_link(v, l); },
         "with other names"},
        {"a FIFO", [](const fs::path& l, const fs::path&) { mkfifo(l.c_str(), 0666); },
         "is no plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path victim = temp.path / "victim";
        std::ofstream(victim) << "keep me";
        const fs::path lockFile = temp.path / output_lock::fileName(kKey);
        c.plant(lockFile, victim);
        SystemOutputLock lock("vantrel-cli", {temp.path});
        const auto claim = lock.acquire(kKey, kOutput);
        // A bad lock file gives Busy, not Unlocked as a bad folder does: it may stand for a
        // holder. The text stays generic, while the advice names the file, the problem and
        // --ignore-lock.
        EXPECT_EQ(claim.kind, Kind::Busy);
        EXPECT_EQ(claim.text,
                  "output 'dev:in' is being written by another program; wait for it to finish");
        EXPECT_TRUE(startsWith(claim.advice,
                               "Output 'dev:in' cannot be locked: '" + lockFile.string() + "' "))
            << claim.advice;
        EXPECT_TRUE(contains(claim.advice, c.problem)) << claim.advice;
        EXPECT_TRUE(contains(claim.advice, "--ignore-lock")) << claim.advice;
        EXPECT_EQ(fileText(victim), "keep me");

        // With --ignore-lock the claim goes on as Unlocked, and the victim is still untouched.
        SystemOutputLock ignoring("vantrel-cli", {temp.path, true});
        EXPECT_EQ(ignoring.acquire(kKey, kOutput).kind, Kind::Unlocked) << "--ignore-lock";
        EXPECT_EQ(fileText(victim), "keep me");
    }
}

// Someone made the lock file (with words in it) or planted a link where our
// record goes: the lock is still ours, and neither file is touched.
TEST(PosixOutputLock, FilesOthersMadeServeTheLockUnchanged) {
    TempDir temp;
    const std::string name = output_lock::fileName(kKey);
    std::ofstream(temp.path / name) << "someone's words";
    // Read-only, with text in it, yet the lock below is still Taken.
    chmod((temp.path / name).c_str(), 0444);
    const fs::path victim = temp.path / "victim";
    std::ofstream(victim) << "keep me";
    // A link to the victim where this user's record goes; the victim keeps its text after acquire
    // and release.
    fs::create_symlink(victim,
                       temp.path / output_lock::recordName(name, std::to_string(geteuid())));

    SystemOutputLock lock("vantrel-cli", {temp.path});
    EXPECT_EQ(lock.acquire(kKey, kOutput).kind, Kind::Taken);
    lock.release();
    EXPECT_EQ(fileText(temp.path / name), "someone's words");
    EXPECT_EQ(fileText(victim), "keep me");
}

TEST(PosixOutputLock, TheLockGoesWithItsProcessHoweverItEnds) {
    TempDir temp;
    // The child holds the lock in another process of the same user.
    Holder child(temp.path, "child-program");
    ASSERT_TRUE(child.taken());

    SystemOutputLock lock("parent-program", {temp.path});
    const auto claim = lock.acquire(kKey, kOutput);
    EXPECT_EQ(claim.kind, Kind::Busy);
    EXPECT_EQ(claim.text, "output 'dev:in' is being written by child-program (pid " +
                              std::to_string(child.pid()) + "); wait for it to finish");
    EXPECT_TRUE(startsWith(claim.advice,
                           "Output 'dev:in' is locked by child-program (pid " +
                               std::to_string(child.pid()) + ", user " + ownName() + ") through '" +
                               (temp.path / output_lock::fileName(kKey)).string() + "'"))
        << claim.advice;

    // SIGKILL runs no cleanup in the child, so the lock is freed by the process ending alone.
    child.kill();
    EXPECT_EQ(lock.acquire(kKey, kOutput).kind, Kind::Taken);
}

// Two users, one folder of root's: each is kept off while the other holds
// the lock, and told who holds it, whoever made the lock file.
TEST(PosixOutputLock, AnotherUsersHolderKeepsUsOffAndIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
    TempDir temp;
    // fs::perms::all is 0777, so the other user can reach the lock folder made inside.
    fs::permissions(temp.path, fs::perms::all, fs::perm_options::replace);
    const fs::path dir = temp.path / "locks";
    const passwd* nobody = getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    SystemOutputLock lock("vantrel-cli", {dir});
    // A different key from kKey, so root makes the folder while the lock file for kKey is left for
    // the other user to create.
    ASSERT_EQ(lock.acquire("jack:demo/shared:other:in", "other:in").kind, Kind::Taken)
        << "root makes the folder";
    lock.release();
    {
        // The Holder's destructor at the end of this block kills the other user's process.
        Holder other(dir, "vantrel", kNobody);
        ASSERT_TRUE(other.taken()) << "the other user made the lock file and took the lock";
        const auto claim = lock.acquire(kKey, kOutput);
        EXPECT_EQ(claim.kind, Kind::Busy);
        EXPECT_TRUE(contains(claim.advice, "vantrel (pid " + std::to_string(other.pid()) +
                                               ", user " + nobody->pw_name + ")"))
            << claim.advice;
    }
    ASSERT_EQ(lock.acquire(kKey, kOutput).kind, Kind::Taken) << "free once the other has gone";
    Holder other(dir, "vantrel", kNobody);
    // Root still holds the lock taken above, so the child answers '0' and exits.
    EXPECT_FALSE(other.taken()) << "and the other user is kept off in turn";
}

}  // namespace
}  // namespace vantrel

#endif  // _WIN32
