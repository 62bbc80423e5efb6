/*
 * Writes files atomically. AtomicFile creates a randomly named temporary file beside the target
 * and wraps its descriptor in a FileBuffer and an ostream. On commit it flushes, syncs and closes
 * that file, checks the target again, then renames the temporary file over it. Any failure, a
 * discard, or destruction before commit removes the temporary file and leaves the target as it
 * was. checkOutputTarget refuses unsuitable outputs before any writing begins.
 */
#include "image/output_file.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "image/file_error.h"
#include "image/output_file_platform.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Random temporary names practically never collide; a few tries cover the
// rare case that one does.
constexpr int kTempNameAttempts = 8;
// Writes reach the file in pieces of this size.
constexpr std::size_t kWriteBuffer = 64 * 1024;

fs::path temporaryNameFor(const fs::path& out, std::random_device& random) {
    // Two random_device draws form one 64-bit tag. The temporary name, ".<name>.tmp-<tag>", lies
    // in the target's own folder.
    const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
    return out.parent_path() / ("." + displayPath(out.filename()) + ".tmp-" + std::to_string(tag));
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

fs::path comparable(const fs::path& path) {
    std::error_code ec;
    // Each step falls back when it fails: to the path as given if it cannot be made absolute, and
    // to lexical normalization if weakly_canonical fails.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

// A stream buffer over the new file's descriptor that remembers the first
// failed write, so that commit() can refuse a file with a hole in it.
class FileBuffer final : public std::streambuf {
public:
    explicit FileBuffer(int fd) : fd_(fd), buffer_(kWriteBuffer) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    int fd() const { return fd_; }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        // A write at least as large as the buffer first drains what is buffered, which keeps the
        // bytes in order, then goes straight to the descriptor without a copy. Returning 0 makes
        // the stream set badbit.
        if (size >= static_cast<std::streamsize>(buffer_.size())) {
            if (!drain() || !put(data, static_cast<std::size_t>(size))) return 0;
            return size;
        }
        return std::streambuf::xsputn(data, size);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool put(const char* data, std::size_t size) {
        // After the first failure nothing more is written, so error_ keeps the first cause. EIO
        // stands in when writeAll left errno at 0.
        if (error_ != 0) return false;
        errno = 0;
        if (output_file::writeAll(fd_, data, size)) return true;
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    bool drain() {
        // The put area is reset before the write, so bytes whose write failed are dropped instead
        // of tried again.
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return size == 0 ? error_ == 0 : put(buffer_.data(), size);
    }

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
};

}  // namespace

struct AtomicFile::Output {
    explicit Output(int fd) : buffer(fd), stream(&buffer) {}
    FileBuffer buffer;
    std::ostream stream;
    bool open = true;
};

void checkOutputTarget(const fs::path& out, bool replace, std::initializer_list<fs::path> inputs) {
    std::error_code ec;
    const auto status = fs::symlink_status(out, ec);
    // symlink_status does not follow links, so a link at the output is seen as a link and refused.
    // A missing output returns here.
    if (!fs::exists(status)) return;
    const std::string name = "The output '" + displayPath(out) + "'";
    if (!fs::is_regular_file(status))
        throw std::invalid_argument(name + " is " + kindOf(status.type()) +
                                    "; only a regular file is ever written.");
    // The error_code form of equivalent does not throw; a comparison that fails counts as two
    // different files.
    for (const auto& input : inputs)
        if (fs::equivalent(input, out, ec))
            throw std::invalid_argument(name + " is the input file '" + displayPath(input) +
                                        "' itself; choose another output.");
    if (!replace)
        throw std::invalid_argument(name +
                                    " already exists; it was left as it is (--force replaces it).");
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return comparable(a) == comparable(b);
}

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    std::random_device random;
    // Only EEXIST, a taken name, leads to another try; any other failure is final. createLike may
    // also throw FileError for a target that cannot be replaced.
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const fs::path candidate = temporaryNameFor(target_, random);
        errno = 0;
        const int fd = output_file::createLike(candidate, target_);
        if (fd >= 0) {
            temp_ = candidate;
            output_ = std::make_unique<Output>(fd);
            return;
        }
        if (errno != EEXIST)
            throw FileError(FileAction::Write, target_,
                            errnoCause(errno, "Cannot create a file beside it"));
    }
    throw FileError(FileAction::Write, target_, "Cannot find a free temporary name beside it");
}

AtomicFile::~AtomicFile() {
    discard();
}

std::ostream& AtomicFile::stream() {
    return output_->stream;
}

void AtomicFile::discard() {
    // Once commit() or discard() has closed the file, later calls, the destructor's included, do
    // nothing.
    if (!output_ || !output_->open) return;
    output_->open = false;
    output_file::closeQuietly(output_->buffer.fd());
    output_file::removeQuietly(temp_);
}

void AtomicFile::commit() {
    if (!output_ || !output_->open)
        throw FileError(FileAction::Write, target_, "The file was already finished");
    // The flush drains the buffer. Its failure, like any earlier one, is read from the buffer's
    // remembered error, not from the stream state.
    output_->stream.flush();
    int error = output_->buffer.error();
    // Marked closed before syncAndClose, so the destructor never closes the descriptor a second
    // time, whatever happens next.
    output_->open = false;
    errno = 0;
    // A sync or close failure is recorded only when no write failed before it, so the earliest
    // cause is the one reported.
    if (!output_file::syncAndClose(output_->buffer.fd()) && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0) {
        output_file::removeQuietly(temp_);
        throw FileError(FileAction::Write, target_, errnoCause(error, "Write failed"));
    }
    try {
        // The target is checked again just before the rename, since it may have turned into a
        // link, a folder or a hard-linked file after creation.
        output_file::checkStillReplaceable(target_);
    } catch (...) {
        output_file::removeQuietly(temp_);
        throw;
    }
    errno = 0;
    if (!output_file::replace(temp_, target_)) {
        const int err = errno;
        output_file::removeQuietly(temp_);
        throw FileError(FileAction::Write, target_, errnoCause(err, "Cannot put it in place"));
    }
}

}  // namespace vantrel
