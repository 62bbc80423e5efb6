// Arbitrary file contents through the firmware loader. An accepted file must
// become exactly its body, cut into packets that the device's own decoder
// reads back to that body; a refused one must say why and leave no image
// behind. Files of any other length than the fuzzer's are out of reach here:
// libFuzzer's inputs stay far below the size limits.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engine/loaded_image.h"
#include "engine/protocol.h"
#include "engine/recording_status.h"
#include "engine/virtual_clock.h"
#include "fuzz/fuzz_check.h"
#include "image/firmware.h"
#include "sim/device_model.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = RecordingStatus::Kind;

// One file per fuzzing process, so that parallel workers never share one.
fs::path scratchPath;

// Registered with atexit in LLVMFuzzerInitialize. The error_code overload keeps a missing file, or
// one that cannot be removed, from throwing while the process exits.
void removeScratch() {
    std::error_code ignored;
    fs::remove(scratchPath, ignored);
}

void writeScratch(const std::uint8_t* data, std::size_t size) {
    std::ofstream out(scratchPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // The check comes after close so that a failure while flushing the buffered bytes is caught
    // too. Otherwise the loader would be judged on a shorter file than the input.
    FUZZ_CHECK(out.good(), "the scratch file could be written");
}

// What the loader must decide, worked out from the README's rules alone.
Refusal expectedRefusal(std::span<const std::uint8_t> file) {
    // The order of the checks matters. Length comes first, so the magic comparison never reads
    // before the start of the file. A file of exactly kTrailerSize that ends in the magic is
    // EmptyBody, not None.
    if (file.size() < kTrailerSize) return Refusal::TooShort;
    if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), file.end() - kTrailerMagic.size()))
        return Refusal::NotFirmware;
    if (file.size() == kTrailerSize) return Refusal::EmptyBody;
    return Refusal::None;
}

// Counts the recorded status events of one kind. The result is compared against 0 or 1.
std::size_t countOf(const std::vector<RecordingStatus::Event>& events, Kind kind) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [kind](const auto& e) { return e.kind == kind; }));
}

// Bytes 6 to 8 are three 7-bit groups, high first. For example, 0x00, 0x01, 0x05 gives 128 + 5 =
// 133.
std::uint32_t remainingCount(const DataPacket& p) {
    return std::uint32_t{p.bytes[6]} << 14 | std::uint32_t{p.bytes[7]} << 7 | p.bytes[8];
}

// Every packet of the body on its own, then the whole transfer through the
// device model, which checks with a decoder of its own.
void checkPackets(const Bytes& body, std::uint32_t total) {
    for (std::uint32_t i = 0; i < total; ++i) {
        const DataPacket p = buildDataPacket(body, total, i);
        FUZZ_CHECK(p.size >= kDataPacketHeaderSize + 3 && p.size <= kMaxDataPacketSize,
                   "a packet's size is within the protocol's");
        FUZZ_CHECK(p.bytes[0] == kSysExStart && p.bytes[p.size - 1] == kSysExEnd,
                   "a packet is framed F0 .. F7");
        FUZZ_CHECK(std::all_of(p.bytes.begin() + 1, p.bytes.begin() + p.size - 1,
                               [](std::uint8_t b) { return b < 0x80; }),
                   "a packet carries only data bytes inside its frame");
        // The tag begins at byte 3, after the start byte and the two checksum bytes.
        FUZZ_CHECK(std::equal(kWriteTag.begin(), kWriteTag.end(), p.bytes.begin() + 3),
                   "a packet carries the write tag");
        // The first packet counts total, the last counts 1, so the count falls by one per index.
        FUZZ_CHECK(remainingCount(p) == total - i, "a packet counts the packets left");
        const std::uint16_t sum = packetChecksum(p.view());
        // The checksum is split into its low seven bits in byte 1 and the next seven in byte 2.
        // For example, 0x1234 gives 0x34 and 0x24.
        FUZZ_CHECK(p.bytes[1] == (sum & 0x7F) && p.bytes[2] == ((sum >> 7) & 0x7F),
                   "a packet's checksum bytes carry its checksum");

        // The data is everything between the header and the closing end byte.
        const auto data = std::span<const std::uint8_t>(p.bytes).subspan(
            kDataPacketHeaderSize, p.size - kDataPacketHeaderSize - 1);
        const auto decoded = DeviceModel::unpack(data);
        FUZZ_CHECK(decoded.has_value(), "a packet's data unpacks");
        // Packet i covers the body from i times kImageBytesPerPacket up to the next multiple or
        // the body's end. With 28 per packet, a 60-byte body gives packet 2 the bytes 56 to 60.
        const std::size_t from = std::size_t{kImageBytesPerPacket} * i;
        const std::size_t to = std::min(body.size(), from + kImageBytesPerPacket);
        // An empty slice would mean packetCount asked for more packets than the body fills.
        FUZZ_CHECK(from < to, "every packet carries some of the body");
        FUZZ_CHECK(
            std::equal(decoded->begin(), decoded->end(), body.begin() + from, body.begin() + to) &&
                decoded->size() == to - from,
            "a packet decodes to its 28-byte slice of the body");
    }

    // A fresh device model hears StartWrite and then every packet in order, all at one instant.
    // Its stats and rebuilt image then check the transfer as a whole.
    DeviceConfig config;
    DeviceModel device(config);
    const Clock::TimePoint now{};
    device.receive(buildStartWrite(total), now);
    for (std::uint32_t i = 0; i < total; ++i)
        device.receive(buildDataPacket(body, total, i).view(), now);
    FUZZ_CHECK(device.stats().badPackets == 0, "the device refuses none of the packets");
    FUZZ_CHECK(device.stats().complete, "the device completes the transfer");
    FUZZ_CHECK(device.image() == body, "the device rebuilds the body");
}

}  // namespace

// This runs once per process before any input. The process ID in the name keeps parallel workers
// on separate files.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratchPath =
        fs::temp_directory_path() / ("vantrel-fuzz-loader-" + std::to_string(::getpid()) + ".bin");
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    // The loader reads from a path, so each input is first written to the scratch file.
    writeScratch(data, size);

    RecordingStatus status;
    VirtualClock clock;

    LoadResult result;
    // Only FileError is caught. Any other exception leaves this function uncaught and ends the
    // run.
    try {
        result = loadFirmwareFile(scratchPath);
        showLoadResult(status, clock, result);
    } catch (const FileError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "a readable regular file never throws");
    }

    // The expected decision comes from the bytes alone, independent of the loader.
    const Refusal expected = expectedRefusal(file);
    const auto events = status.events();
    const auto lines = status.logLines();
    FUZZ_CHECK(result.reason == expected, "the loader decides as the file's rules say");
    FUZZ_CHECK(result.accepted == (expected == Refusal::None), "accepted exactly when not refused");
    // None and EmptyBody are the two decisions made after the trailer magic has matched.
    const bool magicFound = expected == Refusal::None || expected == Refusal::EmptyBody;
    FUZZ_CHECK(countOf(events, Kind::FileVersion) == (magicFound ? 1u : 0u),
               "the file's version is shown once the magic is found, and only then");
    FUZZ_CHECK(countOf(events, Kind::Description) == (magicFound ? 1u : 0u),
               "the description is shown once the magic is found, and only then");

    if (!result.accepted) {
        FUZZ_CHECK(result.reason != Refusal::None, "a refusal has a reason");
        FUZZ_CHECK(!refusalText(result.reason).empty(), "a refusal's reason has words");
        FUZZ_CHECK(lines.size() == 2 && lines[0] == kOpenErrorLine &&
                       lines[1] == refusalText(result.reason),
                   "a refusal posts \"Open Error!\" and then its reason");
        FUZZ_CHECK(!result.image, "a refused file gives no image");
        FUZZ_CHECK(countOf(events, Kind::ProgressRange) == 0, "a refusal sets no progress range");
        return 0;
    }

    // The body is everything before the trailer. Within the trailer, the model ID comes first and
    // the version follows it.
    const std::size_t bodyLength = size - kTrailerSize;
    const Bytes body(data, data + bodyLength);
    FUZZ_CHECK(lines.empty(), "an accepted file posts no log line");
    FUZZ_CHECK(result.image.has_value(), "an accepted file gives its image");
    const LoadedImage& state = *result.image;
    FUZZ_CHECK(state.body == body, "the image is the body, byte for byte");
    FUZZ_CHECK(state.length() == bodyLength, "the image length is the body's");
    FUZZ_CHECK(state.totalPackets == packetCount(bodyLength), "the packet count fits the body");
    FUZZ_CHECK(std::equal(state.modelId.begin(), state.modelId.end(), data + bodyLength),
               "the model ID comes from the trailer");
    FUZZ_CHECK(std::equal(state.fileVersion.begin(), state.fileVersion.end(),
                          data + bodyLength + state.modelId.size()),
               "the version comes from the trailer");
    // The last event must be this ProgressRange. It therefore follows the version and description
    // events.
    FUZZ_CHECK(countOf(events, Kind::ProgressRange) == 1 &&
                   status.events().back() ==
                       (RecordingStatus::Event{Kind::ProgressRange, {}, state.totalPackets}),
               "the progress range is the packet count, set last");
    checkPackets(body, state.totalPackets);
    return 0;
}
