#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>

namespace vantrel {

// Refuses, with std::invalid_argument saying why, an output that must not be
// written: a folder, a device, a FIFO, a socket or a symbolic link, any of
// `inputs` (the files the command reads), or an existing file unless
// `replace`. A missing output is fine: it will be created.
void checkOutputTarget(const std::filesystem::path& out, bool replace,
                       std::initializer_list<std::filesystem::path> inputs);

// Whether two paths name one file, whether it exists yet or not.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The one way the programs write a file. It is made beside its target under
// a fresh name, created new (never opened through a link, never an existing
// file), and renamed onto the target by commit(), so that a reader never
// sees half of it, the target is replaced in one step, and nothing of the
// target is touched before then. A target it replaces keeps its mode and
// owner; one with other names (hard links) is refused, as replacing it would
// part them. A file never committed is removed when the object goes, so a
// program that ends on Ctrl-C or SIGTERM by unwinding leaves none behind.
class AtomicFile {
public:
    // Throws FileError when no file can be made beside `target`, or when an
    // existing target cannot be replaced as it is.
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes go to the new file; a failed write sets the stream's badbit.
    std::ostream& stream();
    // Throws FileError, leaving the target as it was, when a write failed,
    // the target has become something that must not be replaced, or the
    // rename failed.
    void commit();
    // Removes the new file now; the target stays as it was.
    void discard();

    const std::filesystem::path& target() const { return target_; }
    // The new file's own name, until commit() or discard().
    const std::filesystem::path& temporaryPath() const { return temp_; }

private:
    struct Output;  // the open file and its stream
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::unique_ptr<Output> output_;
};

}  // namespace vantrel
