// The one writer every program uses: nothing of the target is touched before
// commit, nothing is left behind without it, and a replaced file keeps what
// it was (its mode and owner) or is refused.
#include "image/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "image/file_error.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under the system temp directory, named with two random numbers so
// runs at the same time do not meet, and removed with all it holds afterwards; entries() is how
// tests prove no temporary file stays behind.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("vantrel-output-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directory(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path write(const std::string& name, const std::string& text) {
        // The unnamed ofstream is closed at the end of the full expression, so the file is
        // complete on disk before its path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Plain file names of the top level only, so the result compares directly against sets of
    // names like {"out.txt"}.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }
    fs::path dir_;
};

// The AtomicFile writes to a temporary file beside the target: before commit the folder holds two
// entries and out.txt still reads "old"; after commit only out.txt remains, with the new text.
TEST_F(AtomicFileTest, TheTargetChangesOnlyAtCommitAndInOneStep) {
    const fs::path target = write("out.txt", "old");
    AtomicFile file(target);
    file.stream() << "new text";
    // Flushed so the bytes have really reached the temporary file, not only a buffer, when the
    // target is checked.
    file.stream().flush();
    EXPECT_EQ(read(target), "old") << "untouched until commit";
    // Two entries: out.txt and the temporary, whose name is not checked.
    EXPECT_EQ(entries().size(), 2u) << "the new file is beside it";
    file.commit();
    EXPECT_EQ(read(target), "new text");
    EXPECT_EQ(entries(), (std::set<std::string>{"out.txt"}));
}

TEST_F(AtomicFileTest, AFileNeverCommittedLeavesNothingAndTheTargetAsItWas) {
    const fs::path target = write("out.txt", "old");
    {
        AtomicFile file(target);
        // 1 << 20 is 1048576 bytes, far more than a stream buffer holds, so data does reach the
        // temporary file before the object is destroyed uncommitted.
        file.stream() << std::string(1 << 20, 'x');
    }
    EXPECT_EQ(read(target), "old");
    {
        AtomicFile file(dir_ / "new.txt");
        file.stream() << "x";
        // temporaryPath() can still be asked after discard(), and names a file that no longer
        // exists.
        file.discard();
        EXPECT_FALSE(fs::exists(file.temporaryPath()));
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"out.txt"}));
}

TEST_F(AtomicFileTest, AFolderThatCannotTakeAFileIsFoundAtOnce) {
    // The constructor itself throws when the parent folder is missing, before any text is written,
    // and leaves the fixture folder empty.
    EXPECT_THROW(AtomicFile(dir_ / "missing" / "out.txt"), FileError);
    EXPECT_TRUE(entries().empty());
}

// sameFile must also decide for files not yet created, so a missing file cannot simply mean
// "different".
TEST_F(AtomicFileTest, PathsThatNameOneFile) {
    write("a.txt", "a");
    fs::create_directory(dir_ / "sub");
    struct Case {
        const char* what;
        fs::path a;
        fs::path b;
        bool same;
    };
    const Case cases[] = {
        {"the same path", dir_ / "a.txt", dir_ / "a.txt", true},
        {"through a folder and back", dir_ / "sub" / ".." / "a.txt", dir_ / "a.txt", true},
        {"a file not made yet, both ways", dir_ / "sub" / ".." / "b.txt", dir_ / "b.txt", true},
        {"two files", dir_ / "a.txt", dir_ / "b.txt", false},
        {"two files not made yet", dir_ / "c.txt", dir_ / "b.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.what;
}

#ifndef _WIN32

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits; 0444 shows even a read-only file is replaced and stays read-only.
TEST_F(AtomicFileTest, AReplacedFileKeepsItsMode) {
    for (const mode_t mode : {0600, 0640, 0755, 0444}) {
        SCOPED_TRACE(mode);
        const fs::path target = write("out.txt", "old");
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        AtomicFile file(target);
        file.stream() << "new";
        file.commit();
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read(target), "new");
    }
}

TEST_F(AtomicFileTest, ANewFileHasTheModeTheUmaskGives) {
    // Under umask 027 an ordinary new file (0666) comes out as 0640, the mode expected at the end.
    const mode_t before = umask(027);
    {
        AtomicFile file(dir_ / "new.txt");
        file.commit();
    }
    // Restored before any ASSERT can return early, so a failure leaves the process umask as it was
    // for later tests.
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicFileTest, AReplacedFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user's";
    // Used both as uid and as gid in chown.
    constexpr uid_t kNobody = 65534;
    const fs::path target = write("out.txt", "old");
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    AtomicFile file(target);
    file.commit();
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
}

// Replacing a file with other names would part it from them: its other
// name would keep the old text while this one got the new.
TEST_F(AtomicFileTest, AFileWithOtherNamesIsRefusedAndLeftAsItWas) {
    const fs::path target = write("out.txt", "old");
    // The hard link gives the file a second name; the constructor refuses it and creates no
    // temporary, as entries() shows.
    fs::create_hard_link(target, dir_ / "other-name.txt");
    EXPECT_THROW(AtomicFile{target}, FileError);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), (std::set<std::string>{"out.txt", "other-name.txt"}));
}

// Someone swaps the target for a link while the file is written: the link is
// not replaced, and what it points to is not touched.
TEST_F(AtomicFileTest, ATargetThatBecameALinkIsNotReplaced) {
    const fs::path victim = write("victim.txt", "keep me");
    const fs::path target = dir_ / "out.txt";
    // The link is put in place after the AtomicFile was made and written, so the check has to
    // happen at commit.
    AtomicFile file(target);
    file.stream() << "new";
    fs::create_symlink(victim, target);
    EXPECT_THROW(file.commit(), FileError);
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(read(victim), "keep me");
    // No temporary remains after the failed commit.
    EXPECT_EQ(entries(), (std::set<std::string>{"out.txt", "victim.txt"}));
}

#endif  // _WIN32

}  // namespace
}  // namespace vantrel
