#include <gtest/gtest.h>

#include <filesystem>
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
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OutputLock, FileNamesAreNeverPathsAndTellNamesApart) {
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
        for (const char c : file.substr(0, file.size() - 5)) {
            const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
            EXPECT_TRUE(safe) << "'" << c << "' in " << file;
        }
        EXPECT_EQ(output_lock::fileName(name), file) << "the same output, the same file";
        for (const auto& other : files) EXPECT_NE(file, other);
        files.push_back(file);
    }
    EXPECT_TRUE(startsWith(output_lock::fileName("dev-1:in"), "out-dev-1_in-"))
        << "readable where the name is";
}

TEST(OutputLock, HolderRecordsAreReadBackOrRefused) {
    struct Case {
        const char* what;
        std::string record;
        std::optional<output_lock::Holder> holder;
    };
    const Case cases[] = {
        {"as written", output_lock::holderRecord("vantrel-cli", 1234),
         output_lock::Holder{"vantrel-cli", 1234}},
        {"a name with spaces", "77 my flasher\n", output_lock::Holder{"my flasher", 77}},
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
        ASSERT_EQ(holder.has_value(), c.holder.has_value());
        if (holder) {
            EXPECT_EQ(holder->program, c.holder->program);
            EXPECT_EQ(holder->pid, c.holder->pid);
        }
    }
    EXPECT_EQ(output_lock::holderRecord("bad\nname", 9), "9 bad?name\n")
        << "a record stays one line";
}

TEST(OutputLock, RefusalNamesTheHolderWhereItIsKnown) {
    EXPECT_EQ(output_lock::busyText("x", output_lock::Holder{"vantrel-cli", 1234}),
              "output 'x' is being written by vantrel-cli (pid 1234); wait for it to finish");
    EXPECT_EQ(output_lock::busyText("x", std::nullopt),
              "output 'x' is being written by another program; wait for it to finish");
}

TEST(OutputLock, OneHolderPerOutputUntilItLetsGo) {
    LockDir dir;
    SystemOutputLock first("first-program", dir.path);
    SystemOutputLock second("second-program", dir.path);
    std::string why;

    ASSERT_TRUE(first.acquire("dev:in", why)) << why;
    EXPECT_FALSE(second.acquire("dev:in", why));
    EXPECT_TRUE(startsWith(why, "output 'dev:in' is being written by first-program (pid ")) << why;
    EXPECT_TRUE(endsWith(why, "); wait for it to finish")) << why;

    why.clear();
    EXPECT_TRUE(second.acquire("other:in", why)) << "another output is free: " << why;

    first.release();
    EXPECT_TRUE(second.acquire("dev:in", why)) << why;
    EXPECT_FALSE(first.acquire("dev:in", why));
    EXPECT_TRUE(startsWith(why, "output 'dev:in' is being written by second-program")) << why;
    EXPECT_TRUE(first.acquire("other:in", why)) << "taking dev:in let go of other:in: " << why;
}

TEST(OutputLock, ASecondProgramsRunStopsBeforeWritingAndNamesTheFirst) {
    LockDir dir;
    struct Program {
        explicit Program(const fs::path& locks, const char* name) : lock(name, locks) {
            ports.useOutputLock(&lock);
            const unsigned n = backend.addPortPair({"vantrel-devsim:in"});
            device = &backend.attachDevice({}, n, n);
        }
        VirtualClock clock;
        RecordingStatus status;
        const LoadedImage image = makeLoadedImage(ModelId{{'A', 'B', 'C', 'D', 'E'}},
                                                  std::vector<std::uint8_t>(100, 0x42));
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
    first.ports.countDevices();
    ASSERT_TRUE(first.ports.openOutput(0));
    ASSERT_TRUE(first.ports.claimOutput(why)) << why;

    EXPECT_EQ(second.run.onStartUpgrade(second.image), RunOutcome::OutputBusy);
    const auto lines = second.status.logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[lines.size() - 2],
                           "ERROR:: output 'vantrel-devsim:in' is being written by vantrel-cli "
                           "(pid "))
        << lines[lines.size() - 2];
    EXPECT_EQ(second.device->expectedPackets(), 0u) << "no StartWrite from the second";

    first.ports.closeOutput();
    second.status.clear();
    EXPECT_EQ(second.run.onStartUpgrade(second.image), RunOutcome::Updated)
        << "free once the first closed it";
}

}  // namespace
}  // namespace vantrel
