// Every behaviour of the loader and the packer, file by file: kept in one
// file because its fixtures (temporary files of each shape) serve them all.
#include "image/firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/virtual_clock.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Event = RecordingStatus::Event;
using Kind = RecordingStatus::Kind;
using std::chrono::milliseconds;

// The model and version bytes of every default trailer; kVersionText and kDescription are the
// texts the loader is expected to derive from them, as the FirmwareTexts cases spell out.
const ModelId kModel = {'A', 'B', 'C', 'D', 'E'};
const VersionChars kVersion = {'1', '0', '0'};
const std::string kVersionText = "V1.00";
// Twenty-eight characters: five model bytes, a comma, the five-character version text and the
// seventeen characters of ",Firmware,no init".
const std::string kDescription = "ABCDE,V1.00,Firmware,no init";

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Byte i is (i * 7 + 3) mod 256, so neighbouring bytes differ and, as 7 is odd, each run of 256
// bytes holds every value once; a shifted or dropped byte shows up in a comparison.
Bytes countingBody(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Builds the 15-byte trailer in file order: five model bytes, three version characters, bytes b8
// and b9, then the five magic characters that must end the file.
Bytes trailer(const ModelId& model = kModel, const VersionChars& version = kVersion,
              std::string_view magic = "ZMerl", std::uint8_t b8 = 0x11, std::uint8_t b9 = 0x22) {
    Bytes t(model.begin(), model.end());
    t.insert(t.end(), version.begin(), version.end());
    t.push_back(b8);
    t.push_back(b9);
    t.insert(t.end(), magic.begin(), magic.end());
    return t;
}

// A loadable file is the body followed directly by the trailer, with bytes 8 and 9 left at 0x11
// and 0x22; the overwrite test compares packer output against this.
Bytes firmware(const Bytes& body, const ModelId& model = kModel,
               const VersionChars& version = kVersion, std::string_view magic = "ZMerl") {
    Bytes f = body;
    const Bytes t = trailer(model, version, magic);
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

// Events carry a kind, a text and a number; text events leave the number at 0 and range events
// leave the text empty, so comparing whole event lists checks only the intended field.
Event text(Kind kind, std::string t) {
    return {kind, std::move(t), 0};
}
Event logEvent(std::string t) {
    return text(Kind::LogLine, std::move(t));
}
Event range(std::uint32_t upper) {
    return {Kind::ProgressRange, {}, upper};
}

// The exact events a refused load posts: the version and description texts come first only when
// the loader got as far as reading the trailer, then always "Open Error!" and the refusal's own
// text.
std::vector<Event> refusalEvents(Refusal reason, bool textsShown) {
    std::vector<Event> e;
    if (textsShown) {
        e.push_back(text(Kind::FileVersion, kVersionText));
        e.push_back(text(Kind::Description, kDescription));
    }
    e.push_back(logEvent("Open Error!"));
    e.push_back(logEvent(refusalText(reason)));
    return e;
}

class FirmwareFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random folder name per test keeps parallel or leftover runs from sharing files.
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("vantrel-firmware-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Errors are swallowed so that a failed cleanup cannot turn a passing test into a failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path write(const std::string& name, const Bytes& content) {
        const fs::path p = dir_ / name;
        // trunc lets a test reuse a name, as the refusal loop does with refused.bin, without any
        // old bytes surviving.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        EXPECT_TRUE(out.good()) << p;
        return p;
    }

    // A file of `length` bytes that costs no disk space, ending in `tail`.
    fs::path sparse(const std::string& name, std::uint64_t length, const Bytes& tail) {
        // resize_file pads the empty file with zeros, then only the tail is written at its end;
        // tail must be no longer than length, or the unsigned seek offset wraps.
        const fs::path p = write(name, {});
        fs::resize_file(p, length);
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(length - tail.size()));
        f.write(reinterpret_cast<const char*>(tail.data()),
                static_cast<std::streamsize>(tail.size()));
        EXPECT_TRUE(f.good()) << p;
        return p;
    }

    static Bytes read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Only direct children of the test folder are listed, which is enough to see a temporary or
    // half-written file left beside the output.
    std::set<std::string> dirEntries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }

    // As a caller keeps it: the image of the last load, none after a file
    // that was not accepted.
    LoadResult load(const fs::path& p) {
        // Reset before the call so that when loadFirmwareFile throws, the earlier image is already
        // gone and status gets nothing, which the unreadable-path test checks.
        image_.reset();
        LoadResult r = loadFirmwareFile(p);
        showLoadResult(status_, clock_, r);
        // On refusal r.image is empty, so assigning it drops any image kept from before.
        image_ = r.image;
        return r;
    }

    // Leaves an accepted 60-byte image in place with the status emptied, so a test sees only the
    // events of its next load; the ASSERTs stop this helper, not the test that calls it.
    void loadGood() {
        ASSERT_TRUE(load(write("good.bin", firmware(countingBody(60)))).accepted);
        ASSERT_TRUE(image_.has_value());
        status_.clear();
    }

    fs::path dir_;
    std::optional<LoadedImage> image_;
    RecordingStatus status_;
    VirtualClock clock_;
};

TEST(FirmwareTexts, VersionAndDescriptionAtFixedPositions) {
    struct Case {
        const char* what;
        ModelId model;
        VersionChars version;
        std::string versionText;
        std::string description;
    };
    // Zero model bytes print as blanks, while a zero version character ends the version text there
    // and cuts the description right after it, dropping ",Firmware,no init"; other bytes, 8-bit
    // ones included, are copied as they are.
    const Case cases[] = {
        {"plain", kModel, kVersion, "V1.00", "ABCDE,V1.00,Firmware,no init"},
        {"00 model bytes become blanks",
         {'A', 'B', 0, 'D', 0},
         kVersion,
         "V1.00",
         "AB D ,V1.00,Firmware,no init"},
        {"all-00 model", {0, 0, 0, 0, 0}, kVersion, "V1.00", "     ,V1.00,Firmware,no init"},
        {"00 as second version char cuts after the full stop",
         kModel,
         {'1', 0, '2'},
         "V1.",
         "ABCDE,V1."},
        {"00 as first version char", kModel, {0, '1', '2'}, "V", "ABCDE,V"},
        {"00 as last version char", kModel, {'1', '2', 0}, "V1.2", "ABCDE,V1.2"},
        {"8-bit bytes pass unchanged",
         {0xC4, 0x80, 0xFF, 0x7F, 0x01},
         {0xE9, 0xA0, 0xFF},
         "V\xE9.\xA0\xFF",
         "\xC4\x80\xFF\x7F\x01,V\xE9.\xA0\xFF,Firmware,no init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(versionText(c.version), c.versionText);
        EXPECT_EQ(descriptionText(c.model, c.version), c.description);
    }
    EXPECT_EQ(descriptionText(kModel, kVersion).size(), 28u);
}

TEST_F(FirmwareFileTest, RefusedFilesPostOpenErrorAndTheReason) {
    struct Case {
        const char* what;
        Bytes content;
        Refusal reason;
        bool textsShown;
    };
    // Dropping the first model byte leaves 14 bytes that still end in the magic, one short of a
    // trailer.
    Bytes fourteen = trailer();
    fourteen.erase(fourteen.begin());
    // A trailing 00 after a valid file shows the magic must be the last five bytes, not merely
    // present.
    Bytes magicNotLast = firmware(countingBody(4));
    magicNotLast.push_back(0);
    const Case cases[] = {
        {"empty file", {}, Refusal::TooShort, false},
        {"14 bytes ending in the magic", fourteen, Refusal::TooShort, false},
        {"exactly the trailer", trailer(), Refusal::EmptyBody, true},
        {"magic in another case", firmware(countingBody(4), kModel, kVersion, "zmerl"),
         Refusal::NotFirmware, false},
        {"first magic byte differs", firmware(countingBody(4), kModel, kVersion, "XMerl"),
         Refusal::NotFirmware, false},
        {"last magic byte differs", firmware(countingBody(4), kModel, kVersion, "ZMerk"),
         Refusal::NotFirmware, false},
        {"magic followed by one more byte", magicNotLast, Refusal::NotFirmware, false},
    };
    for (const auto& c : cases) {
        // Each case also runs after an accepted load, to show that a refusal drops the earlier
        // image.
        for (const bool afterAccepted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (afterAccepted ? ", after an accepted file" : ""));
            image_.reset();
            status_.clear();
            if (afterAccepted) loadGood();
            const auto before = clock_.now();

            const LoadResult r = load(write("refused.bin", c.content));

            EXPECT_FALSE(r.accepted);
            EXPECT_EQ(r.reason, c.reason);
            EXPECT_EQ(status_.events(), refusalEvents(c.reason, c.textsShown));
            EXPECT_EQ(clock_.now() - before, milliseconds(2)) << "one 1 ms pause per line";
            EXPECT_FALSE(image_.has_value());
        }
    }
}

TEST_F(FirmwareFileTest, SixteenByteFileIsAcceptedAsOnePacket) {
    // One body byte plus the 15-byte trailer is the shortest file accepted; its single byte needs
    // one packet, so the range is 1.
    const LoadResult r = load(write("one.bin", firmware({0x42})));

    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.reason, Refusal::None);
    EXPECT_EQ(status_.events(),
              (std::vector<Event>{text(Kind::FileVersion, kVersionText),
                                  text(Kind::Description, kDescription), range(1)}));
    EXPECT_EQ(clock_.now(), Clock::TimePoint{0}) << "an accepted file posts no log line";
    EXPECT_EQ(image_->body, Bytes{0x42});
    EXPECT_EQ(image_->length(), 1u);
    EXPECT_EQ(image_->totalPackets, 1u);
    EXPECT_EQ(image_->modelId, kModel);
    EXPECT_EQ(image_->fileVersion, kVersion);
}

TEST_F(FirmwareFileTest, TrailerBytesWithZeroesShapeTheTexts) {
    const ModelId model = {'A', 'B', 0, 'D', 0};
    const VersionChars version = {'1', 0, '2'};
    ASSERT_TRUE(load(write("z.bin", firmware(countingBody(3), model, version))).accepted);

    EXPECT_EQ(status_.lastText(Kind::FileVersion), "V1.");
    EXPECT_EQ(status_.lastText(Kind::Description), "AB D ,V1.");
    EXPECT_EQ(image_->modelId, model) << "the model ID is kept as it stands, 00 bytes and all";
    EXPECT_EQ(image_->fileVersion, version);
}

TEST_F(FirmwareFileTest, PacketCountIsOnePerTwentyEightBytesOrPart) {
    struct Case {
        const char* what;
        std::size_t bodyLength;
        std::uint32_t packets;
    };
    // Packets are the body length divided by 28, rounded up: 65536 is 2340 full packets of 28
    // (65520 bytes) plus 16 left over, hence 2341.
    const Case cases[] = {
        {"28 bytes fill one packet", 28, 1},
        {"29 bytes need a second", 29, 2},
        {"56 bytes fill two", 56, 2},
        {"57 bytes need a third", 57, 3},
        {"64 KiB", 65536, 2341},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        status_.clear();
        const Bytes body = countingBody(c.bodyLength);
        ASSERT_TRUE(load(write("n.bin", firmware(body))).accepted);
        EXPECT_EQ(image_->totalPackets, c.packets);
        EXPECT_EQ(image_->length(), c.bodyLength);
        EXPECT_EQ(image_->body, body);
        EXPECT_EQ(status_.events().back(), range(c.packets));
    }
}

TEST_F(FirmwareFileTest, SecondFileReplacesTheFirstWhole) {
    // The first image is 100 bytes and four packets; every field checked below must come from the
    // second file only.
    ASSERT_TRUE(load(write("first.bin", firmware(countingBody(100)))).accepted);

    const ModelId model2 = {'V', 'W', 'X', 'Y', 'Z'};
    const VersionChars version2 = {'2', '1', '0'};
    // Eleven bytes, so one packet.
    const Bytes body2 = bytesOf("second body");
    const LoadResult r = load(write("second.bin", firmware(body2, model2, version2)));

    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(image_->body, body2);
    EXPECT_EQ(image_->length(), body2.size());
    EXPECT_EQ(image_->totalPackets, 1u);
    EXPECT_EQ(image_->modelId, model2);
    EXPECT_EQ(image_->fileVersion, version2);
}

TEST_F(FirmwareFileTest, UnreadablePathThrowsNamingItAndDropsTheEarlierImage) {
    struct Case {
        const char* what;
        fs::path path;
        std::string cause;
    };
    // A directory named like a firmware file opens no better than a missing file.
    fs::create_directory(dir_ / "folder.bin");
    const Case cases[] = {
        {"missing file", dir_ / "missing.bin", "No such file or directory"},
        {"a directory", dir_ / "folder.bin", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loadGood();
        try {
            load(c.path);
            ADD_FAILURE() << "no FileError";
        } catch (const FileError& e) {
            // The causes are the operating system's texts for those two errors, so this
            // expectation holds where the standard library reports them in those words.
            EXPECT_EQ(std::string(e.what()), "Cannot open '" + c.path.string() + "': " + c.cause);
            EXPECT_EQ(e.path(), c.path);
        }
        EXPECT_FALSE(image_.has_value());
        EXPECT_TRUE(status_.events().empty()) << "a file error is not a log line";
    }
}

TEST_F(FirmwareFileTest, LongestSendableImageIsAcceptedAndOneByteMoreRefused) {
    const Bytes t = trailer();
    // A sparse file holds the largest body plus the trailer without using the disk space;
    // kMaxImageLength bytes must need exactly kMaxPacketCount packets.
    ASSERT_TRUE(load(sparse("max.bin", kMaxImageLength + kTrailerSize, t)).accepted);
    EXPECT_EQ(image_->length(), kMaxImageLength);
    EXPECT_EQ(image_->totalPackets, kMaxPacketCount);

    status_.clear();
    // One byte over is refused as TooLarge only after the trailer was read, so the texts still
    // come first.
    const LoadResult r = load(sparse("over.bin", kMaxImageLength + kTrailerSize + 1, t));
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.reason, Refusal::TooLarge);
    EXPECT_EQ(status_.events(), refusalEvents(Refusal::TooLarge, true));
    EXPECT_FALSE(image_.has_value());
}

TEST_F(FirmwareFileTest, FileOfFourGibibytesIsRefusedBeforeItsTrailerIsRead) {
    // Its low 32 bits alone would make it look like a 16-byte file.
    const std::uint64_t length = (std::uint64_t{1} << 32) + 16;
    fs::path p;
    try {
        // A filesystem that cannot hold the sparse file makes sparse throw, and the test is
        // skipped rather than failed.
        p = sparse("huge.bin", length, firmware({0x42}));
    } catch (const fs::filesystem_error& e) {
        GTEST_SKIP() << "the temporary folder holds no sparse 4 GiB file: " << e.what();
    }
    const LoadResult r = load(p);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.reason, Refusal::TooLarge);
    // No texts: the length alone refuses the file, so the 16 firmware-shaped bytes at its end are
    // never looked at.
    EXPECT_EQ(status_.events(), refusalEvents(Refusal::TooLarge, false));
}

TEST_F(FirmwareFileTest, PackedFileLoadsBackAsTheSameBodyAndTrailer) {
    const Bytes body = countingBody(1000);
    PackOptions options;
    // Model bytes with 00 and 0x80, and uncommon values for bytes 8 and 9, check that the packer
    // writes each byte unchanged.
    options.modelId = {'Q', 0, 'R', 0x80, 'S'};
    options.version = {'3', '4', '5'};
    options.trailerByte8 = 0x7F;
    options.trailerByte9 = 0xF7;
    const fs::path out = dir_ / "packed.bin";

    packFirmwareFile(write("body.raw", body), out, options);

    Bytes expected = body;
    // The packer's output is the raw body followed by the 15 trailer bytes in the loader's order,
    // magic last.
    const Bytes t = {'Q', 0, 'R', 0x80, 'S', '3', '4', '5', 0x7F, 0xF7, 'Z', 'M', 'e', 'r', 'l'};
    expected.insert(expected.end(), t.begin(), t.end());
    EXPECT_EQ(read(out), expected);
    // Only the input and the output remain, so no temporary file is left.
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"body.raw", "packed.bin"}));

    ASSERT_TRUE(load(out).accepted);
    EXPECT_EQ(image_->body, body);
    EXPECT_EQ(image_->modelId, options.modelId);
    EXPECT_EQ(image_->fileVersion, options.version);
}

TEST_F(FirmwareFileTest, PackReplacesAnExistingOutputOnlyWhenAsked) {
    const fs::path body = write("body.raw", bytesOf("new body"));
    const fs::path out = write("out.bin", bytesOf("precious"));
    PackOptions options;
    options.modelId = kModel;
    options.version = kVersion;
    options.trailerByte8 = 0x11;
    options.trailerByte9 = 0x22;

    // Without overwrite, an existing output counts as an invalid argument and its bytes stay as
    // they were.
    EXPECT_THROW(packFirmwareFile(body, out, options), std::invalid_argument);
    EXPECT_EQ(read(out), bytesOf("precious"));

    options.overwrite = true;
    packFirmwareFile(body, out, options);
    // With overwrite the output matches firmware(), because bytes 8 and 9 were set to its
    // defaults.
    EXPECT_EQ(read(out), firmware(bytesOf("new body")));
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"body.raw", "out.bin"}));
}

TEST_F(FirmwareFileTest, PackRefusesBadInputsAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        fs::path body;
        fs::path out;
        bool fileError;  // otherwise invalid_argument
    };
    const fs::path body = write("body.raw", bytesOf("body"));
    const fs::path empty = write("empty.raw", {});
    const fs::path tooLong = sparse("long.raw", kMaxImageLength + 1, {0});
    fs::create_directory(dir_ / "sub");
    const std::set<std::string> before = dirEntries();
    // Every case runs with and without overwrite, and neither may create, change or remove a file.
    // A folder named as output stays an invalid argument even when overwriting is allowed, the
    // same-file check must see through sub/.., and a body one byte past kMaxImageLength is
    // refused.
    const Case cases[] = {
        {"out is the body", body, body, false},
        {"out is the body by another name", body, dir_ / "sub" / ".." / "body.raw", false},
        {"missing body", dir_ / "missing.raw", dir_ / "a.bin", true},
        {"empty body", empty, dir_ / "b.bin", false},
        {"body longer than can be sent", tooLong, dir_ / "c.bin", false},
        {"out in a missing folder", body, dir_ / "nowhere" / "d.bin", true},
        {"out is a folder", body, dir_ / "sub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool overwrite : {false, true}) {
            PackOptions options;
            options.overwrite = overwrite;
            if (c.fileError)
                EXPECT_THROW(packFirmwareFile(c.body, c.out, options), FileError);
            else
                EXPECT_THROW(packFirmwareFile(c.body, c.out, options), std::invalid_argument);
            EXPECT_EQ(dirEntries(), before);
            EXPECT_EQ(read(body), bytesOf("body"));
            EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
        }
    }
}

TEST_F(FirmwareFileTest, ACancelledPackWritesNothing) {
    const fs::path body = write("body.raw", countingBody(1000));
    const fs::path out = write("out.bin", bytesOf("precious"));
    const std::set<std::string> before = dirEntries();
    // The flag is already set before the call, so the pack must stop without replacing the output
    // even though overwrite is on.
    std::atomic<bool> cancel{true};
    PackOptions options;
    options.overwrite = true;
    options.cancel = &cancel;
    EXPECT_THROW(packFirmwareFile(body, out, options), PackCancelled);
    EXPECT_EQ(read(out), bytesOf("precious"));
    EXPECT_EQ(dirEntries(), before) << "no file left beside it";
}

}  // namespace
}  // namespace vantrel
