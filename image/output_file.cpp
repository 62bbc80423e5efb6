#include "image/output_file.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

#include "image/file_error.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Random temporary names practically never collide; a few tries cover the
// rare case that one does.
constexpr int kTempNameAttempts = 8;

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

const char* kindOf(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a symbolic link";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

}  // namespace

void checkOutputTarget(const fs::path& out, bool replace, std::initializer_list<fs::path> inputs) {
    std::error_code ec;
    const auto status = fs::symlink_status(out, ec);
    if (!fs::exists(status)) return;
    const std::string name = "The output '" + displayPath(out) + "'";
    if (!fs::is_regular_file(status))
        throw std::invalid_argument(name + " is " + kindOf(status.type()) +
                                    "; only a regular file is ever written.");
    for (const auto& input : inputs)
        if (fs::equivalent(input, out, ec))
            throw std::invalid_argument(name + " is the input file '" + displayPath(input) +
                                        "' itself; choose another output.");
    if (!replace)
        throw std::invalid_argument(name +
                                    " already exists; it was left as it is (--force replaces it).");
}

AtomicFile::AtomicFile(fs::path target)
    : target_(std::move(target)), temp_(temporaryNameFor(target_)) {
    errno = 0;
    stream_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!stream_)
        throw FileError(FileAction::Write, target_,
                        errnoCause(errno, "Cannot create a file beside it"));
}

AtomicFile::~AtomicFile() {
    if (committed_) return;
    stream_.close();
    std::error_code ignored;
    fs::remove(temp_, ignored);
}

void AtomicFile::commit() {
    errno = 0;
    stream_.close();
    if (!stream_) throw FileError(FileAction::Write, target_, errnoCause(errno, "Write failed"));
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) throw FileError(FileAction::Write, target_, ec.message());
    committed_ = true;
}

}  // namespace vantrel
