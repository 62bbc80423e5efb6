#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace vantrel {

// Refuses, with std::invalid_argument saying why, an output that must not be
// written: a folder, a device, a FIFO, a socket or a symbolic link, any of
// `inputs` (the files the command reads), or an existing file unless
// `replace`. A missing output is fine: it will be created.
void checkOutputTarget(const std::filesystem::path& out, bool replace,
                       std::initializer_list<std::filesystem::path> inputs);

// A file written beside its target and renamed onto it by commit(), so that
// a reader never sees half of it, the target is replaced in one step, and a
// failure leaves nothing behind (the destructor removes an uncommitted file).
class AtomicFile {
public:
    // Throws FileError when no file can be made beside `target`.
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::ofstream& stream() { return stream_; }
    // Throws FileError when a write failed or the rename did.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::ofstream stream_;
    bool committed_ = false;
};

}  // namespace vantrel
