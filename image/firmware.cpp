/*
 * Loads, describes and packs firmware images laid out as a body followed by a fixed 15-byte
 * trailer. loadFirmwareFile opens only a regular file and takes its length from the open stream.
 * It reads and parses the trailer at the end, checks the magic and the size limits, then reads the
 * whole body into memory; refusals come back as a Refusal, while open and read failures throw
 * FileError. showLoadResult turns that result into status lines through versionText,
 * descriptionText and refusalText. packFirmwareFile goes the other way: it copies a body in chunks
 * into an AtomicFile and appends a trailer built from PackOptions, so the output appears only on
 * commit.
 */
#include "image/firmware.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include "engine/clock.h"
#include "engine/protocol.h"
#include "engine/status.h"
#include "image/output_file.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The packer copies the body through a buffer of this size, so a body of any
// allowed length costs no more memory than this.
constexpr std::size_t kCopyChunk = 64 * 1024;

constexpr std::string_view kFirmwareSuffix = ",Firmware,no init";

// 58720228 as "58,720,228".
std::string withThousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes before each digit that starts a group of three counted from the right. For
        // "58720228" (8 digits) that is k=2 and k=5, giving "58,720,228".
        if (k != 0 && (digits.size() - k) % 3 == 0) out.push_back(',');
        out.push_back(digits[k]);
    }
    return out;
}

// A directory opens on some platforms and only fails at the first read, and a
// pipe or device can block the open or the read for ever; only a regular file
// has a length that means anything.
void requireRegularFile(const fs::path& path) {
    std::error_code ec;
    // Failures of status come back through ec instead of as filesystem_error, and become an open
    // failure carrying the system's message.
    const auto status = fs::status(path, ec);
    if (ec) throw FileError(FileAction::Open, path, ec.message());
    if (fs::is_directory(status))
        throw FileError(FileAction::Open, path,
                        std::make_error_code(std::errc::is_a_directory).message());
    if (!fs::is_regular_file(status)) throw FileError(FileAction::Open, path, "Not a regular file");
}

std::ifstream openForReading(const fs::path& path) {
    requireRegularFile(path);
    // errno is cleared first so that errnoCause can tell whether the failed open left a reason of
    // its own.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError(FileAction::Open, path, errnoCause(errno, "Cannot be opened for reading"));
    return in;
}

// The length of the file as opened, not as it was when its status was read.
std::uint64_t openedLength(std::ifstream& in, const fs::path& path) {
    // A failed seek and a tellg of -1 both mean there is no usable length.
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (!in || end < 0) throw FileError(FileAction::Read, path, "Cannot find the file's length");
    return static_cast<std::uint64_t>(end);
}

void readExactly(std::ifstream& in, const fs::path& path, std::uint64_t offset, std::uint8_t* into,
                 std::size_t count) {
    // clear() drops any eof or fail state left by an earlier seek or read, which would otherwise
    // make this seek fail at once.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in)
        throw FileError(FileAction::Read, path, "Cannot seek to offset " + std::to_string(offset));
    errno = 0;
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(in.gcount()) != count) {
        // A file that shrank since its length was taken reads short without
        // an error of its own.
        throw FileError(
            FileAction::Read, path,
            in.eof() ? std::string("The file ended early") : errnoCause(errno, "Read failed"));
    }
}

FirmwareTrailer parseTrailer(const std::array<std::uint8_t, kTrailerSize>& bytes) {
    FirmwareTrailer t;
    auto at = bytes.begin();
    // Fields are copied in declaration order, so the layout is the model ID, the version, the two
    // single bytes, then the five magic bytes at the very end of the file.
    std::copy_n(at, t.modelId.size(), t.modelId.begin());
    at += t.modelId.size();
    std::copy_n(at, t.fileVersion.size(), t.fileVersion.begin());
    at += t.fileVersion.size();
    t.trailerByte8 = *at++;
    t.trailerByte9 = *at++;
    std::copy_n(at, t.magic.size(), t.magic.begin());
    return t;
}

std::array<std::uint8_t, kTrailerSize> trailerBytes(const PackOptions& options) {
    std::array<std::uint8_t, kTrailerSize> bytes{};
    auto at = std::copy(options.modelId.begin(), options.modelId.end(), bytes.begin());
    at = std::copy(options.version.begin(), options.version.end(), at);
    *at++ = options.trailerByte8;
    *at++ = options.trailerByte9;
    // The magic goes last, at the offsets parseTrailer reads it from.
    std::copy(kTrailerMagic.begin(), kTrailerMagic.end(), at);
    return bytes;
}

}  // namespace

std::string versionText(const VersionChars& version) {
    // The three version characters are arranged as c0 '.' c1 c2 and copied up to the first 00:
    // {'1','2','3'} gives "V1.23", and {'1',0,'3'} gives "V1.".
    const std::array<char, 4> rest = {static_cast<char>(version[0]), '.',
                                      static_cast<char>(version[1]), static_cast<char>(version[2])};
    std::string text = "V";
    for (char c : rest) {
        if (c == '\0') break;
        text.push_back(c);
    }
    return text;
}

std::string descriptionText(const ModelId& modelId, const VersionChars& version) {
    std::string text;
    // Model ID padding bytes of 00 become blanks, so the text keeps the field's full width.
    for (std::uint8_t b : modelId) text.push_back(b == 0 ? ' ' : static_cast<char>(b));
    text.push_back(',');
    text += versionText(version);
    // A 00 anywhere in the version counts as cut short and drops the suffix, so {'1',0,'3'} yields
    // "<model>,V1." alone.
    const bool versionCut = std::find(version.begin(), version.end(), 0) != version.end();
    if (!versionCut) text += kFirmwareSuffix;
    return text;
}

std::string refusalText(Refusal reason) {
    switch (reason) {
        case Refusal::None:
            return {};
        case Refusal::TooShort:
            return "The file is shorter than the 15-byte firmware trailer.";
        case Refusal::NotFirmware:
            return "Not a firmware image: the last five bytes are not the firmware magic.";
        case Refusal::EmptyBody:
            return "The image body is empty: the file holds only the trailer.";
        case Refusal::TooLarge:
            return "The image is too large: at most " + withThousands(kMaxImageLength) +
                   " bytes can be sent.";
        case Refusal::OutOfMemory:
            return "Not enough memory to hold the image.";
    }
    return {};
}

LoadResult loadFirmwareFile(const fs::path& path) {
    LoadResult result;
    // Each early return hands back the result as filled so far. A refusal made after the trailer
    // was read therefore still carries hasTrailer and the trailer to show.
    auto refuse = [&result](Refusal reason) {
        result.reason = reason;
        return result;
    };

    std::ifstream in = openForReading(path);
    const std::uint64_t length = openedLength(in, path);
    // The 4 GiB limit comes before any read, and TooShort comes before length - kTrailerSize,
    // which would wrap below 15.
    if (length > kMaxFileLength) return refuse(Refusal::TooLarge);
    if (length < kTrailerSize) return refuse(Refusal::TooShort);

    std::array<std::uint8_t, kTrailerSize> raw{};
    readExactly(in, path, length - kTrailerSize, raw.data(), raw.size());
    const FirmwareTrailer trailer = parseTrailer(raw);
    if (trailer.magic != kTrailerMagic) return refuse(Refusal::NotFirmware);
    result.hasTrailer = true;
    result.trailer = trailer;

    const std::uint64_t bodyLength = length - kTrailerSize;
    // A body length of 0 means the file is exactly the 15 trailer bytes.
    if (bodyLength == 0) return refuse(Refusal::EmptyBody);
    if (bodyLength > kMaxImageLength) return refuse(Refusal::TooLarge);

    LoadedImage image;
    // A body within kMaxImageLength may still not fit in memory. bad_alloc from resize becomes a
    // refusal instead of an exception, and the trailer already in result is kept.
    try {
        image.body.resize(static_cast<std::size_t>(bodyLength));
    } catch (const std::bad_alloc&) {
        return refuse(Refusal::OutOfMemory);
    }
    readExactly(in, path, 0, image.body.data(), image.body.size());

    image.modelId = trailer.modelId;
    image.fileVersion = trailer.fileVersion;
    image.totalPackets = packetCount(image.body.size());
    result.accepted = true;
    result.image = std::move(image);
    return result;
}

void showLoadResult(StatusSink& status, Clock& clock, const LoadResult& result) {
    if (result.hasTrailer) {
        status.showFileVersion(versionText(result.trailer.fileVersion));
        status.showDescription(descriptionText(result.trailer.modelId, result.trailer.fileVersion));
    }
    if (!result.accepted) {
        // A refusal posts the fixed "Open Error!" line, then the reason's words. An accepted file
        // posts only its packet count as the progress range.
        logLine(status, clock, kOpenErrorLine);
        logLine(status, clock, refusalText(result.reason));
        return;
    }
    status.postProgressRange(result.image->totalPackets);
}

void packFirmwareFile(const fs::path& body, const fs::path& out, const PackOptions& options) {
    std::ifstream in = openForReading(body);
    const std::uint64_t length = openedLength(in, body);
    // The length limits are checked before checkOutputTarget and AtomicFile, so an unusable body
    // fails before any output file is made.
    if (length == 0)
        throw std::invalid_argument("The body file '" + displayPath(body) +
                                    "' is empty: an image needs at least one byte.");
    if (length > kMaxImageLength)
        throw std::invalid_argument("The body file '" + displayPath(body) + "' holds " +
                                    std::to_string(length) + " bytes: at most " +
                                    withThousands(kMaxImageLength) + " bytes can be sent.");

    // The body is passed as an input, so an output naming the body itself is refused.
    checkOutputTarget(out, options.overwrite, {body});

    AtomicFile file(out);
    // openedLength left the stream at the end, so it is cleared and moved back to the start before
    // copying.
    in.clear();
    in.seekg(0);
    std::vector<char> chunk(kCopyChunk);
    std::uint64_t left = length;
    while (left > 0) {
        // Cancellation is polled once per chunk. The throw unwinds through AtomicFile, whose
        // destructor discards the temporary file, so the target stays untouched.
        if (options.cancel != nullptr && options.cancel->load()) throw PackCancelled();
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        errno = 0;
        in.read(chunk.data(), want);
        const std::streamsize got = in.gcount();
        // A short read means the body shrank or failed after its length was taken. The copy is
        // abandoned instead of writing a shorter output.
        if (got != want)
            throw FileError(
                FileAction::Read, body,
                in.eof() ? std::string("The file ended early") : errnoCause(errno, "Read failed"));
        errno = 0;
        file.stream().write(chunk.data(), got);
        if (!file.stream())
            throw FileError(FileAction::Write, out, errnoCause(errno, "Write failed"));
        left -= static_cast<std::uint64_t>(got);
    }
    const auto trailer = trailerBytes(options);
    // The trailer write is not checked here: commit() flushes and refuses the file when any
    // buffered write failed.
    file.stream().write(reinterpret_cast<const char*>(trailer.data()), trailer.size());
    // One last check, because commit() is the step that makes the file visible.
    if (options.cancel != nullptr && options.cancel->load()) throw PackCancelled();
    file.commit();
}

}  // namespace vantrel
