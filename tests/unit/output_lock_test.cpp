#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/recording_status.h"
#include "engine/upgrade.h"
#include "engine/virtual_clock.h"
#include "midi/output_lock.h"
#include "midi/port_set.h"
#include "sim/memory_backend.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A lock directory of this test's own, so that no other test or program
// running meanwhile shares its locks.
struct LockDir {
    // Owner-only, so no other user can place files among this test's locks.
    LockDir() {
        std::random_device random;
        path = fs::temp_directory_path() /
               ("vantrel-lock-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~LockDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}
bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first, so a text shorter than tail is never indexed before its start.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OutputLock, FileNamesAreNeverPathsAndTellNamesApart) {
    // Path-like names, empty and dot names, non-ASCII bytes, a case variant and two 300-character
    // names differing only in the last character; every file name must keep the rules below, stay
    // the same for the same name and differ from each earlier one.
    const std::vector<std::string> names = {
        "dev-1:in",
        "dev-1_in",
        "../../etc/passwd",
        "a/b",
        "a\\b",
        "",
        ".",
        "..",
        "\xC3\xA4 port",
        "A/B",
        std::string(300, 'x'),
        std::string(300, 'x') + "y",
    };
    std::vector<std::string> files;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string file = output_lock::fileName(name);
        EXPECT_TRUE(startsWith(file, "out-"));
        EXPECT_TRUE(endsWith(file, ".lock"));
        EXPECT_LE(file.size(), 80u);
        // size() - 5 drops the ".lock" ending from the characters checked.
        for (const char c : file.substr(0, file.size() - 5)) {
            const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
            EXPECT_TRUE(safe) << "'" << c << "' in " << file;
        }
        EXPECT_EQ(output_lock::fileName(name), file) << "the same output, the same file";
        for (const auto& other : files) EXPECT_NE(file, other);
        files.push_back(file);
    }
    // ':' becomes '_', so "dev-1:in" and "dev-1_in" share a readable part; the rest of the name is
    // what tells them apart, as the long names cut to 80 characters show too.
    EXPECT_TRUE(startsWith(output_lock::fileName("dev-1:in"), "out-dev-1_in-"))
        << "readable where the name is";
}

TEST(OutputLock, RecordNamesBelongToTheirLockAndNameTheirOwner) {
    const std::string lock = output_lock::fileName("jack:demo/uid0:dev:in");
    const std::string other = output_lock::fileName("jack:demo/uid0:dev:in2");
    const std::string record = output_lock::recordName(lock, "1000");
    // For owner "1000" the record name is the lock name without ".lock", followed by
    // ".1000.holder".
    EXPECT_EQ(record, lock.substr(0, lock.size() - 5) + ".1000.holder");
    EXPECT_EQ(output_lock::recordOwner(record, lock), "1000");
    EXPECT_EQ(output_lock::recordOwner(record, other), std::nullopt) << "another lock's record";
    // recordOwner gives an owner only for a record of this very lock with a non-empty owner;
    // another lock's record, the lock file itself and an empty owner give nullopt.
    EXPECT_EQ(output_lock::recordOwner(lock, lock), std::nullopt) << "the lock file itself";
    EXPECT_EQ(output_lock::recordOwner(output_lock::recordName(lock, ""), lock), std::nullopt);
    const std::string odd = output_lock::recordName(lock, "../a b.c");
    EXPECT_EQ(odd.find('/'), std::string::npos) << "an owner never makes a path";
    // Each '.', '/' and ' ' in "../a b.c" becomes '_', giving "___a_b_c".
    EXPECT_EQ(output_lock::recordOwner(odd, lock), "___a_b_c");
}

// parseHolder wants a positive pid, a space, a non-empty name without control characters (spaces
// allowed, 65 characters refused) and a closing newline; the user field of the result is not
// compared.
TEST(OutputLock, HolderRecordsAreReadBackOrRefused) {
    struct Case {
        const char* what;
        std::string record;
        std::optional<output_lock::Holder> holder;
    };
    const Case cases[] = {
        {"as written", output_lock::holderRecord("vantrel-cli", 1234),
         output_lock::Holder{"vantrel-cli", 1234, ""}},
        {"a name with spaces", "77 my flasher\n", output_lock::Holder{"my flasher", 77, ""}},
        {"empty: the holder has not written yet", "", std::nullopt},
        {"half written", "1234 vantrel", std::nullopt},
        {"no pid", "vantrel-cli\n", std::nullopt},
        {"pid 0", "0 vantrel-cli\n", std::nullopt},
        {"a negative pid", "-5 vantrel-cli\n", std::nullopt},
        {"no name", "1234 \n", std::nullopt},
        {"a control character", "1234 van\x1btrel\n", std::nullopt},
        {"a name too long to be one", "1 " + std::string(65, 'n') + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto holder = output_lock::parseHolder(c.record);
        // ASSERT, so a mismatch stops before c.holder is dereferenced.
        ASSERT_EQ(holder.has_value(), c.holder.has_value());
        if (holder) {
            EXPECT_EQ(holder->program, c.holder->program);
            EXPECT_EQ(holder->pid, c.holder->pid);
        }
    }
    // The newline inside the name becomes '?', so parseHolder can still read the record as one
    // line.
    EXPECT_EQ(output_lock::holderRecord("bad\nname", 9), "9 bad?name\n")
        << "a record stays one line";
}

// busyText names program and pid, or "another program" without a holder; busyAdvice adds the user
// and the lock file's path and points to --ignore-lock.
TEST(OutputLock, RefusalNamesTheHolderAndSaysHowToGoOn) {
    const output_lock::Holder holder{"vantrel-cli", 1234, "bob"};
    EXPECT_EQ(output_lock::busyText("x", holder),
              "output 'x' is being written by vantrel-cli (pid 1234); wait for it to finish");
    EXPECT_EQ(output_lock::busyText("x", std::nullopt),
              "output 'x' is being written by another program; wait for it to finish");
    const fs::path file = fs::path("locks") / "out-x.lock";
    EXPECT_EQ(output_lock::busyAdvice("x", holder, file),
              "Output 'x' is locked by vantrel-cli (pid 1234, user bob) through '" + file.string() +
                  "'; if no program writes to it any more, or the one that does hangs, run again "
                  "with --ignore-lock");
    EXPECT_EQ(output_lock::ignoredText("x", holder),
              "Warning: output 'x' is being written by vantrel-cli (pid 1234, user bob); writing "
              "to it anyway (--ignore-lock)");
    EXPECT_EQ(output_lock::unsureText("x", "no folder"),
              "Warning: cannot make sure that no other program writes to output 'x': no folder; "
              "writing without a lock");
}

using Kind = OutputLock::Claim::Kind;

TEST(OutputLock, OneHolderPerOutputUntilItLetsGo) {
    LockDir dir;
    SystemOutputLock first("first-program", {dir.path});
    SystemOutputLock second("second-program", {dir.path});

    ASSERT_EQ(first.acquire("jack:dev:in", "dev:in").kind, Kind::Taken);
    const auto refused = second.acquire("jack:dev:in", "dev:in");
    EXPECT_EQ(refused.kind, Kind::Busy);
    EXPECT_TRUE(startsWith(refused.text, "output 'dev:in' is being written by first-program (pid "))
        << refused.text;
    EXPECT_TRUE(endsWith(refused.text, "); wait for it to finish")) << refused.text;
    EXPECT_TRUE(startsWith(refused.advice, "Output 'dev:in' is locked by first-program (pid "))
        << refused.advice;

    // A refused acquire leaves the object free to take another output.
    EXPECT_EQ(second.acquire("jack:other:in", "other:in").kind, Kind::Taken)
        << "another output is free";
    EXPECT_EQ(second.acquire("alsa:dev:in", "dev:in").kind, Kind::Taken)
        << "the same name on another MIDI system is another device";

    first.release();
    EXPECT_EQ(second.acquire("jack:dev:in", "dev:in").kind, Kind::Taken);
    const auto back = first.acquire("jack:dev:in", "dev:in");
    EXPECT_EQ(back.kind, Kind::Busy);
    EXPECT_TRUE(startsWith(back.text, "output 'dev:in' is being written by second-program"))
        << back.text;
    // Each acquire lets go of the object's earlier claim: second taking jack:dev:in freed
    // alsa:dev:in, so one object holds at most one output.
    EXPECT_EQ(first.acquire("alsa:dev:in", "dev:in").kind, Kind::Taken)
        << "taking jack:dev:in let go of alsa:dev:in";
}

TEST(OutputLock, IgnoringTheLockWritesAnywayAndNamesTheHolder) {
    LockDir dir;
    SystemOutputLock first("first-program", {dir.path});
    SystemOutputLock second("second-program", {dir.path, true});
    ASSERT_EQ(first.acquire("jack:dev:in", "dev:in").kind, Kind::Taken);
    const auto claim = second.acquire("jack:dev:in", "dev:in");
    EXPECT_EQ(claim.kind, Kind::Unlocked);
    EXPECT_TRUE(startsWith(claim.text,
                           "Warning: output 'dev:in' is being written by "
                           "first-program (pid "))
        << claim.text;
    EXPECT_TRUE(endsWith(claim.text, "; writing to it anyway (--ignore-lock)")) << claim.text;
    first.release();
    // Once the holder has let go, the ignoring object takes the lock as usual.
    EXPECT_EQ(second.acquire("jack:dev:in", "dev:in").kind, Kind::Taken)
        << "a free output is still locked, to keep others off";
}

// No folder to lock in: the output is written as by a program that knows no
// locks, and the warning comes once however many outputs are claimed.
TEST(OutputLock, WithoutAFolderToLockInEveryClaimWritesAndOneWarns) {
    LockDir dir;
    const fs::path notAFolder = dir.path / "file";
    std::ofstream(notAFolder) << "x";
    SystemOutputLock::WarnOnce once;
    // Both objects share one WarnOnce: the first claim carries the warning, the second an empty
    // text, and both may write.
    SystemOutputLock first("vantrel-cli", {notAFolder, false, &once});
    SystemOutputLock second("vantrel-cli", {notAFolder, false, &once});
    const auto warned = first.acquire("jack:dev:in", "dev:in");
    EXPECT_EQ(warned.kind, Kind::Unlocked);
    EXPECT_TRUE(startsWith(warned.text,
                           "Warning: cannot make sure that no other program writes "
                           "to output 'dev:in': "))
        << warned.text;
    EXPECT_TRUE(endsWith(warned.text, "; writing without a lock")) << warned.text;
    const auto quiet = second.acquire("jack:other:in", "other:in");
    EXPECT_EQ(quiet.kind, Kind::Unlocked);
    EXPECT_EQ(quiet.text, "") << "said once";
    EXPECT_EQ(std::ifstream(notAFolder).get(), 'x') << "the file in the folder's place is left";
}

TEST(OutputLock, ASecondProgramsRunStopsBeforeWritingAndNamesTheFirst) {
    LockDir dir;
    struct Program {
        // The lock is made in the initializer list, so it exists when the body connects the ports
        // to it.
        explicit Program(const fs::path& locks, const char* name) : lock(name, {locks}) {
            ports.useOutputLock(&lock);
            // Each Program has its own backend and device, but the same port name, so both arrive
            // at the same lock.
            const unsigned n = backend.addPortPair({"vantrel-devsim:in"});
            device = &backend.attachDevice({}, n, n);
        }
        VirtualClock clock;
        RecordingStatus status;
        // 100 bytes of 0x42 as the image body.
        const LoadedImage image = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}},
                                                  std::vector<std::uint8_t>(100, 0x42));
        // Members are initialized in declaration order: backend before ports, and ports before
        // run, which take them by reference.
        MemoryBackend backend{clock, clock};
        SystemOutputLock lock;
        MidiPortSet ports{backend};
        UpgradeRun run{ports, status, clock};
        DeviceModel* device = nullptr;
    };
    // Two programs that see the same device under the same port name; the
    // first is half way through writing to it.
    Program first(dir.path, "vantrel-cli");
    Program second(dir.path, "vantrel");
    std::string why;
    // The first program opens and claims output 0 without running an upgrade, standing for one
    // halfway through writing.
    first.ports.countDevices();
    ASSERT_TRUE(first.ports.openOutput(0));
    std::vector<std::string> notes;
    ASSERT_TRUE(first.ports.claimOutput(why, notes)) << why;

    // The last three log lines hold the ERROR line, then the advice naming the holder and
    // --ignore-lock.
    EXPECT_EQ(second.run.onStartUpgrade(second.image), RunOutcome::OutputBusy);
    const auto lines = second.status.logLines();
    ASSERT_GE(lines.size(), 3u);
    // The fixed line first, then how to proceed.
    EXPECT_TRUE(startsWith(lines[lines.size() - 3],
                           "ERROR:: output 'vantrel-devsim:in' is being written by vantrel-cli "
                           "(pid "))
        << lines[lines.size() - 3];
    EXPECT_TRUE(startsWith(lines[lines.size() - 2],
                           "Output 'vantrel-devsim:in' is locked by vantrel-cli (pid "))
        << lines[lines.size() - 2];
    EXPECT_TRUE(endsWith(lines[lines.size() - 2], "run again with --ignore-lock"))
        << lines[lines.size() - 2];
    EXPECT_EQ(second.device->expectedPackets(), 0u) << "no StartWrite from the second";

    // Closing the output lets go of the claim; clearing the status gives the second run fresh log
    // lines.
    first.ports.closeOutput();
    second.status.clear();
    EXPECT_EQ(second.run.onStartUpgrade(second.image), RunOutcome::Updated)
        << "free once the first closed it";
}

// The lock folder's path is a plain file, so no lock can be made; the run still updates the
// device, warning first.
TEST(OutputLock, ARunThatCannotLockWarnsAndWrites) {
    LockDir dir;
    const fs::path notAFolder = dir.path / "file";
    std::ofstream(notAFolder) << "x";
    SystemOutputLock::WarnOnce once;
    VirtualClock clock;
    RecordingStatus status;
    const LoadedImage image =
        makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}}, std::vector<std::uint8_t>(100, 0x42));
    MemoryBackend backend{clock, clock};
    SystemOutputLock lock("vantrel-cli", {notAFolder, false, &once});
    MidiPortSet ports{backend};
    ports.useOutputLock(&lock);
    UpgradeRun run{ports, status, clock};
    const unsigned n = backend.addPortPair({"dev:in"});
    const DeviceModel& device = backend.attachDevice({}, n, n);

    EXPECT_EQ(run.onStartUpgrade(image), RunOutcome::Updated);
    const auto lines = status.logLines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return startsWith(line,
                          "Warning: cannot make sure that no other program writes to "
                          "output 'dev:in'");
    });
    const auto writing = std::find(lines.begin(), lines.end(), "Flash writing");
    EXPECT_NE(warning, lines.end());
    // The warning must come before the "Flash writing" line, that is, before the device is
    // written.
    EXPECT_LT(warning, writing) << "said before the device is written";
    // The device ends with exactly the image's body.
    EXPECT_EQ(device.image(), image.body);
}

}  // namespace
}  // namespace vantrel
