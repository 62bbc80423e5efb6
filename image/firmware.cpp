#include "image/firmware.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>
#include <random>
#include <system_error>
#include <vector>

#include "engine/clock.h"
#include "engine/protocol.h"
#include "engine/status.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The packer copies the body through a buffer of this size, so a body of any
// allowed length costs no more memory than this.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Random temporary names practically never collide; a few tries cover the
// rare case that one does.
constexpr int kTempNameAttempts = 8;

constexpr std::string_view kFirmwareSuffix = ",Firmware,no init";

// u8string never fails to convert, unlike string() on a platform whose narrow
// encoding cannot hold every character of a path.
std::string displayPath(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string errnoCause(int err, std::string_view fallback) {
    return err != 0 ? std::generic_category().message(err) : std::string(fallback);
}

std::string actionMessage(FileAction action, const fs::path& path, const std::string& cause) {
    const char* verb = "open";
    switch (action) {
        case FileAction::Open:
            verb = "open";
            break;
        case FileAction::Read:
            verb = "read";
            break;
        case FileAction::Write:
            verb = "write";
            break;
    }
    return std::string("Cannot ") + verb + " '" + displayPath(path) + "': " + cause;
}

// A directory opens on some platforms and only fails at the first read, and a
// pipe or device can block the open or the read for ever; only a regular file
// has a length that means anything.
void requireRegularFile(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) throw FileError(FileAction::Open, path, ec.message());
    if (fs::is_directory(status))
        throw FileError(FileAction::Open, path,
                        std::make_error_code(std::errc::is_a_directory).message());
    if (!fs::is_regular_file(status)) throw FileError(FileAction::Open, path, "Not a regular file");
}

std::ifstream openForReading(const fs::path& path) {
    requireRegularFile(path);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError(FileAction::Open, path, errnoCause(errno, "Cannot be opened for reading"));
    return in;
}

// The length of the file as opened, not as it was when its status was read.
std::uint64_t openedLength(std::ifstream& in, const fs::path& path) {
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (!in || end < 0) throw FileError(FileAction::Read, path, "Cannot find the file's length");
    return static_cast<std::uint64_t>(end);
}

void readExactly(std::ifstream& in, const fs::path& path, std::uint64_t offset, std::uint8_t* into,
                 std::size_t count) {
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
    std::copy(kTrailerMagic.begin(), kTrailerMagic.end(), at);
    return bytes;
}

// Removes the temporary file unless it has been renamed into place, so that a
// failed pack leaves nothing behind.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!committed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    void commit() { committed_ = true; }

private:
    fs::path path_;
    bool committed_ = false;
};

// The temporary lives next to `out` so that the final rename stays on one
// file system and therefore replaces `out` in one step.
fs::path temporaryNameFor(const fs::path& out) {
    std::random_device random;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
        fs::path candidate =
            out.parent_path() / ("." + displayPath(out.filename()) + ".tmp-" + std::to_string(tag));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    throw FileError(FileAction::Write, out, "Cannot find a free temporary name beside it");
}

}  // namespace

std::string versionText(const VersionChars& version) {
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
    for (std::uint8_t b : modelId) text.push_back(b == 0 ? ' ' : static_cast<char>(b));
    text.push_back(',');
    text += versionText(version);
    const bool versionCut = std::find(version.begin(), version.end(), 0) != version.end();
    if (!versionCut) text += kFirmwareSuffix;
    return text;
}

FileError::FileError(const fs::path& path, const std::string& cause)
    : std::runtime_error("'" + displayPath(path) + "': " + cause), path_(path), cause_(cause) {}

FileError::FileError(FileAction action, const fs::path& path, const std::string& cause)
    : std::runtime_error(actionMessage(action, path, cause)), path_(path), cause_(cause) {}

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
            return "The image is too large: at most 58,720,228 bytes can be sent.";
        case Refusal::OutOfMemory:
            return "Not enough memory to hold the image.";
    }
    return {};
}

LoadResult loadFirmwareFile(UpgradeState& state, StatusSink& status, Clock& clock,
                            const fs::path& path) {
    const bool hadImage = hasImage(state);
    // A file that is not accepted also drops the one before it: its texts are
    // already on screen, and a run must never pair them with the earlier body.
    auto refuse = [&](Refusal reason) {
        dropImage(state);
        logLine(status, clock, kOpenErrorLine);
        logLine(status, clock, refusalText(reason));
        return LoadResult{false, reason, hadImage};
    };

    FirmwareTrailer trailer;
    std::vector<std::uint8_t> body;
    try {
        std::ifstream in = openForReading(path);
        const std::uint64_t length = openedLength(in, path);
        if (length > kMaxFileLength) return refuse(Refusal::TooLarge);
        if (length < kTrailerSize) return refuse(Refusal::TooShort);

        std::array<std::uint8_t, kTrailerSize> raw{};
        readExactly(in, path, length - kTrailerSize, raw.data(), raw.size());
        trailer = parseTrailer(raw);
        if (trailer.magic != kTrailerMagic) return refuse(Refusal::NotFirmware);

        status.showFileVersion(versionText(trailer.fileVersion));
        status.showDescription(descriptionText(trailer.modelId, trailer.fileVersion));

        const std::uint64_t bodyLength = length - kTrailerSize;
        if (bodyLength == 0) return refuse(Refusal::EmptyBody);
        if (bodyLength > kMaxImageLength) return refuse(Refusal::TooLarge);

        try {
            body.resize(static_cast<std::size_t>(bodyLength));
        } catch (const std::bad_alloc&) {
            return refuse(Refusal::OutOfMemory);
        }
        readExactly(in, path, 0, body.data(), body.size());
    } catch (const FileError&) {
        dropImage(state);
        throw;
    }

    // Only now, with the whole body in hand, does the file become the image.
    state.modelId = trailer.modelId;
    state.fileVersion = trailer.fileVersion;
    state.image.swap(body);
    state.imageLength = static_cast<std::uint32_t>(state.image.size());
    state.totalPackets = packetCount(state.imageLength);
    state.packetsSent = 0;
    status.postProgressRange(state.totalPackets);
    return LoadResult{true, Refusal::None, false};
}

void packFirmwareFile(const fs::path& body, const fs::path& out, const PackOptions& options) {
    std::ifstream in = openForReading(body);
    const std::uint64_t length = openedLength(in, body);
    if (length == 0)
        throw std::invalid_argument("The body file '" + displayPath(body) +
                                    "' is empty: an image needs at least one byte.");
    if (length > kMaxImageLength)
        throw std::invalid_argument("The body file '" + displayPath(body) + "' holds " +
                                    std::to_string(length) +
                                    " bytes: at most 58,720,228 bytes can be sent.");

    std::error_code ec;
    const auto outStatus = fs::status(out, ec);
    if (fs::exists(outStatus)) {
        if (fs::equivalent(body, out, ec))
            throw std::invalid_argument("The output '" + displayPath(out) +
                                        "' is the body file itself; choose another output.");
        if (fs::is_directory(outStatus))
            throw std::invalid_argument("The output '" + displayPath(out) + "' is a folder.");
        if (!options.overwrite)
            throw std::invalid_argument("The output '" + displayPath(out) +
                                        "' already exists; it was left as it is.");
    }

    TempFile temp(temporaryNameFor(out));
    {
        errno = 0;
        std::ofstream file(temp.path(), std::ios::binary | std::ios::trunc);
        if (!file)
            throw FileError(FileAction::Write, out,
                            errnoCause(errno, "Cannot create a file beside it"));

        in.clear();
        in.seekg(0);
        std::vector<char> chunk(kCopyChunk);
        std::uint64_t left = length;
        while (left > 0) {
            const auto want =
                static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
            errno = 0;
            in.read(chunk.data(), want);
            const std::streamsize got = in.gcount();
            if (got != want)
                throw FileError(FileAction::Read, body,
                                in.eof() ? std::string("The file ended early")
                                         : errnoCause(errno, "Read failed"));
            errno = 0;
            file.write(chunk.data(), got);
            if (!file) throw FileError(FileAction::Write, out, errnoCause(errno, "Write failed"));
            left -= static_cast<std::uint64_t>(got);
        }
        const auto trailer = trailerBytes(options);
        errno = 0;
        file.write(reinterpret_cast<const char*>(trailer.data()), trailer.size());
        file.close();
        if (!file) throw FileError(FileAction::Write, out, errnoCause(errno, "Write failed"));
    }

    fs::rename(temp.path(), out, ec);
    if (ec) throw FileError(FileAction::Write, out, ec.message());
    temp.commit();
}

}  // namespace vantrel
