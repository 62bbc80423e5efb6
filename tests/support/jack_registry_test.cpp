// The stale-entry check of JACK's registry, on registries of the test's own:
// only the entries of servers that are gone may be cleared.
#include "tests/support/jack_registry.h"

#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantrel::test::jack_registry {
namespace {

namespace fs = std::filesystem;

// jackd2's layout, written out independently of the code under test.
constexpr std::size_t kServersAt = 24;
// Each of the 8 server slots is 264 bytes: a 4-byte pid, then the NUL-terminated name from offset
// 4, which is where putServer writes it and slotName reads it.
constexpr std::size_t kServerStride = 264;
// 24 + 8 × 264 = 2136, so the header ends where the last server slot ends and the entries follow
// at once.
constexpr std::size_t kHeaderLength = kServersAt + 8 * kServerStride;
constexpr std::size_t kEntryLength = 268;
// 2136 + 256 × 268 = 70744 bytes is the length the file must have. The case that records
// kRegistryLength + 4 at offset 12 shows that this size is checked against it.
constexpr std::size_t kRegistryLength = kHeaderLength + 256 * kEntryLength;

using Bytes = std::vector<unsigned char>;

// Writes in host byte order, the same order putServer uses for the pid; at + 4 must not pass the
// end of b.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Builds a registry that passes every layout check but holds no server. The magic number goes at 0
// and 1 goes at 8, where the case table shows that 2 is refused. The total, header and entry
// lengths follow. Offset 4 and every slot stay zero.
Bytes emptyRegistry() {
    Bytes b(kRegistryLength, 0);
    putU32(b, 0, 0x4a41434b);
    putU32(b, 8, 1);
    putU32(b, 12, kRegistryLength);
    putU32(b, 16, kHeaderLength);
    putU32(b, 20, kEntryLength);
    return b;
}

// Fills slot `slot` the way the code under test expects to find it. The name and its NUL must fit
// in the 260 bytes after the pid. The same pid may go into several slots, as the full-registry
// test does.
void putServer(Bytes& b, int slot, pid_t pid, const std::string& name) {
    const std::size_t at = kServersAt + slot * kServerStride;
    std::int32_t p = pid;
    std::memcpy(b.data() + at, &p, 4);
    std::memcpy(b.data() + at + 4, name.c_str(), name.size() + 1);
}

std::string slotName(const Bytes& b, int slot) {
    return reinterpret_cast<const char*>(b.data() + kServersAt + slot * kServerStride + 4);
}

// A cleared entry must be zero across its whole slot, pid included; an empty name alone would not
// pass.
bool slotEmpty(const Bytes& b, int slot) {
    const auto* at = b.data() + kServersAt + slot * kServerStride;
    return std::all_of(at, at + kServerStride, [](unsigned char c) { return c == 0; });
}

// The number of a process that has ended and been reaped.
pid_t deadPid() {
    // The child exits at once and waitpid reaps it, so by the time the registry is checked no
    // process with this number exists, not even a zombie.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class JackRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp gives each test its own directory, so the registry file, the sockets and the
        // ftok key never meet those of another run.
        char dirTemplate[] = "/tmp/vantrel-jack-registry-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        // The lock key comes from the directory, so it stays distinct while the directory exists.
        // ftok returns -1 when it fails, hence the check below.
        place_ = {dir_ + "/jack-shm-registry", dir_, ftok(dir_.c_str(), 'V')};
        ASSERT_NE(place_.lockKey, -1);
    }
    void TearDown() override {
        for (int fd : listeners_) close(fd);
        // If the code under test made a System V semaphore under the test's key, it is removed
        // here so it does not outlive the test.
        const int sem = semget(place_.lockKey, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        fs::remove_all(dir_);
    }

    void write(const Bytes& b) {
        std::ofstream(place_.registryPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    Bytes read() {
        std::ifstream in(place_.registryPath, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A socket where a server of that name and user would listen.
    void listenAs(const std::string& name, uid_t uid) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        listeners_.push_back(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Follows the socket name jack_<name>_<uid>_0 in the directory given as the Place's second
        // field. The uid comes from the entry's name, not from the test's own user.
        const std::string path = dir_ + "/jack_" + name + "_" + std::to_string(uid) + "_0";
        std::strcpy(addr.sun_path, path.c_str());
        // Binding and listening let a connect succeed, and that marks the server as alive even
        // though its pid is dead.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(fd, 1), 0);
    }

    std::string dir_;
    Place place_{};
    std::vector<int> listeners_;
};

std::vector<std::string> names(const std::vector<Server>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(s.name);
    return out;
}

// Slots 3, 5 and 6 stay empty and must appear in neither list. Cleared and live come back in slot
// order.
TEST_F(JackRegistryTest, ClearsOnlyEntriesWhoseServerIsGone) {
    Bytes b = emptyRegistry();
    putServer(b, 0, deadPid(), "jack-0:gone:");
    putServer(b, 1, getpid(), "jack-0:alive:");
    // Its process is not seen here, but it listens: a server in another PID
    // namespace.
    putServer(b, 2, deadPid(), "jack-1000:listening:");
    // Not a name jackd writes: nothing is known of it, so it stays.
    putServer(b, 4, deadPid(), "something else");
    putServer(b, 7, deadPid(), "jack-1000:gone too:");
    write(b);
    listenAs("listening", 1000);

    const Report report = clearStale(place_);
    ASSERT_TRUE(report.ok) << report.error;
    // Names come back without the "jack-<uid>:" prefix and without the trailing colon.
    EXPECT_EQ(names(report.cleared), (std::vector<std::string>{"gone", "gone too"}));
    EXPECT_EQ(names(report.live),
              (std::vector<std::string>{"alive", "listening", "something else"}));
    ASSERT_EQ(clearedLines(report).size(), 2u);
    EXPECT_NE(clearedLines(report)[0].find("'gone'"), std::string::npos);

    const Bytes after = read();
    EXPECT_TRUE(slotEmpty(after, 0));
    EXPECT_TRUE(slotEmpty(after, 7));
    EXPECT_EQ(slotName(after, 1), "jack-0:alive:");
    EXPECT_EQ(slotName(after, 2), "jack-1000:listening:");
    EXPECT_EQ(slotName(after, 4), "something else");
    // Nothing past the server slots is touched.
    EXPECT_TRUE(std::equal(after.begin() + kHeaderLength, after.end(), b.begin() + kHeaderLength));

    EXPECT_TRUE(clearStale(place_).cleared.empty()) << "a second pass finds nothing more";
}

TEST_F(JackRegistryTest, ListingClearsNothing) {
    Bytes b = emptyRegistry();
    putServer(b, 3, deadPid(), "jack-0:gone:");
    write(b);
    // list puts every occupied entry into live without checking its process, so the dead entry
    // shows up there and the file stays byte for byte the same.
    const Report report = list(place_);
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(names(report.live), (std::vector<std::string>{"gone"}));
    EXPECT_EQ(read(), b);
}

TEST_F(JackRegistryTest, NoRegistryIsNoServer) {
    const Report report = clearStale(place_);
    EXPECT_TRUE(report.ok) << report.error;
    EXPECT_TRUE(report.live.empty());
    EXPECT_TRUE(report.cleared.empty());
    EXPECT_FALSE(fs::exists(place_.registryPath)) << "no registry is made";
}

TEST_F(JackRegistryTest, UnknownLayoutIsLeftAlone) {
    struct Case {
        const char* description;
        std::size_t at;
        std::uint32_t value;
    };
    // Each case spoils one header field of an otherwise good registry. "longer server names" adds
    // 4 bytes to each of the 8 slots, so the header grows by 8 × 4 = 32.
    const Case cases[] = {
        {"another magic number", 0, 0x4b43414a},
        {"System V registry", 8, 2},
        {"recorded size is not the length", 12, kRegistryLength + 4},
        {"longer server names", 16, kHeaderLength + 8 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Bytes b = emptyRegistry();
        putServer(b, 0, deadPid(), "jack-0:gone:");
        putU32(b, c.at, c.value);
        write(b);
        const Report report = clearStale(place_);
        EXPECT_FALSE(report.ok);
        // A refused layout gives a failed report, not a partial clear: ok is false and the bytes
        // on disk still equal what was written.
        EXPECT_NE(report.error.find("left alone"), std::string::npos) << report.error;
        EXPECT_EQ(read(), b);
        EXPECT_NE(fullReason(report).find("nothing was cleared"), std::string::npos);
    }
}

TEST_F(JackRegistryTest, FullRegistryOfLiveServersSaysWhoHoldsIt) {
    Bytes b = emptyRegistry();
    // All 8 slots hold this process's own pid, so every entry is live and nothing can be cleared.
    for (int k = 0; k < 8; ++k) putServer(b, k, getpid(), "jack-0:s" + std::to_string(k) + ":");
    write(b);
    const Report report = clearStale(place_);
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_TRUE(report.cleared.empty());
    const std::string why = fullReason(report);
    EXPECT_NE(why.find("holds 8 of at most 8"), std::string::npos) << why;
    EXPECT_NE(why.find("'s7' (pid " + std::to_string(getpid()) + ")"), std::string::npos) << why;
    EXPECT_NE(why.find("stop one of these servers"), std::string::npos) << why;
}

}  // namespace
}  // namespace vantrel::test::jack_registry
