/*
 * Takes a machine-wide lock on a MIDI output by opening a per-output file in a shared folder with
 * no sharing allowed, so any other opener gets a sharing violation until this process closes the
 * file or ends. acquire makes the folder, tries the open a few times, and sorts the result into
 * busy (sharing violation, with the holder looked up among record files), foreign (access denied,
 * or a file that is not plain) or unlocked (any other error, warned once). On success it writes a
 * record of program and pid beside the lock; release empties that record and closes both handles
 * held in Held.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>
#include <utility>

#include "midi/output_lock.h"

namespace vantrel {

namespace {

// A lock file that vanishes between a failed open and a create is looked for
// again, this many times.
constexpr int kOpenAttempts = 4;

// Copies the UTF-8 bytes through iterators, so the result is a std::string whether u8string yields
// std::string or std::u8string.
std::string quoted(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return "'" + std::string(text.begin(), text.end()) + "'";
}

std::string windowsReason(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

// Owns one HANDLE; INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is the empty state.
// Move-assignment swaps, so the old handle is closed when the moved-from object dies.
struct Handle {
    Handle() = default;
    explicit Handle(HANDLE value) : h(value) {}
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h, other.h);
        return *this;
    }
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE h = INVALID_HANDLE_VALUE;
};

// The name this process's user goes by, made safe for a file name.
std::string currentUser() {
    wchar_t name[256];
    // On success size counts the terminating null, hence k + 1 < size: a two-letter name gives
    // size 3 and copies two characters. Any character at or above 0x80 becomes '_'.
    DWORD size = sizeof name / sizeof name[0];
    if (!GetUserNameW(name, &size) || size == 0) return "unknown";
    std::string user;
    for (DWORD k = 0; k + 1 < size; ++k) user += name[k] < 0x80 ? static_cast<char>(name[k]) : '_';
    return user;
}

bool processAlive(long long pid) {
    // A running process of another user cannot be opened and fails with access denied; that counts
    // as alive, and any other failure, such as an unknown pid, counts as gone.
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// A plain file with one name, not a link or junction.
bool plainFile(HANDLE file) {
    // A failed query counts as not plain; reparse points, folders and files with a second hard
    // link are all refused.
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ==
               0 &&
           info.nNumberOfLinks == 1;
}

std::optional<output_lock::Holder> findHolder(const std::filesystem::path& dir,
                                              const std::string& lockName) {
    std::error_code ec;
    std::size_t seen = 0;
    // Errors go to ec instead of throwing, so an unreadable folder only means no holder is found;
    // at most kMaxRecordSearch entries are looked at.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (++seen > output_lock::kMaxRecordSearch) break;
        const auto owner = output_lock::recordOwner(it->path().filename().string(), lockName);
        if (!owner) continue;
        // FILE_SHARE_WRITE is needed because the holder keeps its record open for writing.
        // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which plainFile then refuses.
        Handle record(CreateFileW(it->path().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!record.ok() || !plainFile(record.h)) continue;
        char text[output_lock::kMaxRecordLength];
        DWORD got = 0;
        // An emptied record, left by a holder that let go, reads zero bytes and is skipped.
        if (!ReadFile(record.h, text, sizeof text, &got, nullptr) || got == 0) continue;
        auto found = output_lock::parseHolder(std::string_view(text, got));
        if (!found || !processAlive(found->pid)) continue;
        // The user comes from the record's file name, not from the file's owner.
        found->user = *owner;
        return found;
    }
    return std::nullopt;
}

// Shared by every lock made without its own WarnOnce, so the process warns only once.
SystemOutputLock::WarnOnce& processWarnOnce() {
    static SystemOutputLock::WarnOnce once;
    return once;
}

}  // namespace

// The lock file is opened with no sharing at all: while this process has it
// open no other can open it, and the system closes it when the process ends.
struct SystemOutputLock::Held {
    Handle lock;
    Handle record;
};

// Shared by every user of the machine; never taken from the environment.
std::filesystem::path SystemOutputLock::defaultDirectory() {
    PWSTR folder = nullptr;
    std::filesystem::path dir;
    // folder is freed on either outcome, as SHGetKnownFolderPath requires; on failure dir stays
    // empty, and acquire reports it.
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK)
        dir = std::filesystem::path(folder) / "vantrel-locks";
    CoTaskMemFree(folder);
    return dir;
}

SystemOutputLock::SystemOutputLock(std::string holder, Settings settings)
    : holder_(std::move(holder)), settings_(std::move(settings)) {}

SystemOutputLock::~SystemOutputLock() {
    release();
}

OutputLock::Claim SystemOutputLock::unlocked(const std::string& output,
                                             const std::string& problem) {
    WarnOnce& once = settings_.warnOnce != nullptr ? *settings_.warnOnce : processWarnOnce();
    return {
        Claim::Kind::Unlocked, once.first() ? output_lock::unsureText(output, problem) : "", {}};
}

OutputLock::Claim SystemOutputLock::acquire(const std::string& key, const std::string& output) {
    // Releasing first matters for a repeat acquire of the same key: the file is opened with no
    // sharing, so this process's own open handle would otherwise cause a sharing violation.
    release();
    const std::filesystem::path dir =
        settings_.directory.empty() ? defaultDirectory() : settings_.directory;
    if (dir.empty()) return unlocked(output, "the machine's ProgramData folder is unknown");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unlocked(output, "cannot make the folder " + quoted(dir) + ": " + ec.message());

    const std::string name = output_lock::fileName(key);
    const std::filesystem::path path = dir / name;
    Handle lock;
    DWORD error = ERROR_SUCCESS;
    // Only ERROR_FILE_NOT_FOUND, a file gone between the check and the create, is tried again;
    // success sets ERROR_SUCCESS and breaks at once.
    for (int attempt = 0; attempt < kOpenAttempts && !lock.ok(); ++attempt) {
        lock = Handle(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        error = lock.ok() ? ERROR_SUCCESS : GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) break;
    }
    if (error == ERROR_SHARING_VIOLATION) {
        const auto holder = findHolder(dir, name);
        if (settings_.ignoreHeld)
            return {Claim::Kind::Unlocked, output_lock::ignoredText(output, holder), {}};
        return {Claim::Kind::Busy, output_lock::busyText(output, holder),
                output_lock::busyAdvice(output, holder, path)};
    }
    // A handle already opened on a file that is not plain is closed by Handle when this branch
    // returns.
    const bool foreign = error == ERROR_ACCESS_DENIED || (lock.ok() && !plainFile(lock.h));
    if (foreign) {
        if (settings_.ignoreHeld)
            return {Claim::Kind::Unlocked, output_lock::ignoredText(output, std::nullopt), {}};
        return {Claim::Kind::Busy, output_lock::busyText(output, std::nullopt),
                output_lock::foreignAdvice(output, path,
                                           error == ERROR_ACCESS_DENIED
                                               ? "cannot be opened: " + windowsReason(error)
                                               : "is no plain lock file")};
    }
    if (!lock.ok())
        return unlocked(output, "cannot open " + quoted(path) + ": " + windowsReason(error));

    // The record only serves a refused program's message: the lock holds
    // without it.
    Handle record(CreateFileW((dir / output_lock::recordName(name, currentUser())).c_str(),
                              GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // OPEN_ALWAYS keeps an old record, so SetEndOfFile at position 0 empties it first; a record
    // that is not plain or cannot be emptied is dropped, and the lock still holds.
    if (record.ok() && plainFile(record.h) && SetEndOfFile(record.h)) {
        const std::string line =
            output_lock::holderRecord(holder_, static_cast<long long>(GetCurrentProcessId()));
        DWORD written = 0;
        WriteFile(record.h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        record = Handle();
    }
    held_ = std::make_unique<Held>(Held{std::move(lock), std::move(record)});
    return {};
}

void SystemOutputLock::release() {
    if (!held_) return;
    if (held_->record.ok()) {
        // Writing left the file pointer after the line, so it is moved back to 0 before
        // truncating; an empty record names no holder.
        SetFilePointer(held_->record.h, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(held_->record.h);
    }
    // Closing the lock handle frees the output for others; both files stay in the folder.
    held_.reset();
}

}  // namespace vantrel
