#include <windows.h>

#include <system_error>
#include <utility>

#include "midi/output_lock.h"

namespace vantrel {

// The file is opened with no write sharing: while this process has it open,
// no other can open it for writing, and the system closes it when the
// process ends. Readers may still look at the holder's record.
struct SystemOutputLock::Held {
    HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

std::string windowsReason(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

std::optional<output_lock::Holder> readHolder(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    char record[output_lock::kMaxRecordLength];
    DWORD got = 0;
    const BOOL read = ReadFile(file, record, sizeof record, &got, nullptr);
    CloseHandle(file);
    if (!read || got == 0) return std::nullopt;
    return output_lock::parseHolder(std::string_view(record, got));
}

}  // namespace

std::filesystem::path SystemOutputLock::defaultDirectory() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path(".") : temp) / "vantrel-locks";
}

SystemOutputLock::SystemOutputLock(std::string holder, std::filesystem::path directory)
    : holder_(std::move(holder)), directory_(std::move(directory)) {}

SystemOutputLock::~SystemOutputLock() {
    release();
}

bool SystemOutputLock::acquire(const std::string& output, std::string& why) {
    release();
    const std::filesystem::path dir = directory_.empty() ? defaultDirectory() : directory_;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        why = output_lock::unsureText(
            output, "cannot make the directory " + quoted(dir) + ": " + ec.message());
        return false;
    }
    const std::filesystem::path path = dir / output_lock::fileName(output);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        why = error == ERROR_SHARING_VIOLATION
                  ? output_lock::busyText(output, readHolder(path))
                  : output_lock::unsureText(
                        output, "cannot open " + quoted(path) + ": " + windowsReason(error));
        return false;
    }
    const std::string record =
        output_lock::holderRecord(holder_, static_cast<long long>(GetCurrentProcessId()));
    DWORD written = 0;
    if (SetEndOfFile(file))
        WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    held_ = std::make_unique<Held>(Held{file});
    return true;
}

void SystemOutputLock::release() {
    if (!held_) return;
    SetFilePointer(held_->file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(held_->file);
    CloseHandle(held_->file);
    held_.reset();
}

}  // namespace vantrel
