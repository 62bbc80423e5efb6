#pragma once

#include <cstdio>
#include <string>

namespace vantrel::cli {

// What a program wrote to a stream, read back from a temporary file.
class ScreenFile {
public:
    ScreenFile() : file_(std::tmpfile()) {}
    ~ScreenFile() { std::fclose(file_); }
    ScreenFile(const ScreenFile&) = delete;
    ScreenFile& operator=(const ScreenFile&) = delete;

    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    std::FILE* file_;
};

}  // namespace vantrel::cli
