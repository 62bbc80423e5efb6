#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Keeps two programs from writing to one MIDI output at the same time: each
// would take the other's packets for lost ones, and the device would ask for
// them again for ever.
class OutputLock {
public:
    struct Claim {
        enum class Kind {
            Taken,     // this process alone writes to the output now
            Busy,      // another program holds it: write nothing
            Unlocked,  // no lock could be had, or the holder is passed over: write anyway
        };
        Kind kind = Kind::Taken;
        // Busy: why, naming the holder where it is known ("output 'x' is
        // being written by ..."). Unlocked: a warning to show, or empty when
        // it has been shown before.
        std::string text;
        // Busy: a line for the user: who holds the output, through which
        // file, and how to go on.
        std::string advice;
    };

    virtual ~OutputLock() = default;

    // Takes the output for this process, letting go of any output taken
    // before. `key` is the output's identity, the same in every program that
    // reaches that device (MidiBackend::outputIdentity); `output` its name,
    // for the texts.
    virtual Claim acquire(const std::string& key, const std::string& output) = 0;
    // Lets the output go; nothing when none is held.
    virtual void release() = 0;
};

// Makes sure the warning that no lock could be taken is given once among
// every lock that shares it.
class LockWarnOnce {
public:
    bool first() { return !said_.exchange(true); }

private:
    std::atomic<bool> said_{false};
};

struct SystemOutputLockSettings {
    // Empty: SystemOutputLock::defaultDirectory().
    std::filesystem::path directory;
    // An output another program holds is written anyway, after a warning
    // that names the holder: the way past a lock whose holder the user knows
    // to have hung, or a lock file that is not one.
    bool ignoreHeld = false;
    // Null: the process's own, so a program warns once however many outputs
    // it writes.
    LockWarnOnce* warnOnce = nullptr;
};

// A lock that every program on the machine sees, whoever runs it, and that
// the system lets go of when the process ends, however it ends: one file per
// output identity in one folder shared by every user.
//
// The lock file is only ever opened for reading, never written, so a lock
// file that another user made serves everyone and cannot be harmed. Who holds
// a lock is told by a record file of the holder's own beside it, which the
// holder empties when it lets go; a refused program reads it for its message
// only, trusting no more of it than the system tells about its owner.
//
// When the folder cannot be used safely (another user's, or not a folder)
// or made at all, no lock is taken and the output is written anyway, as it
// would be by a program that knows no locks, after one warning.
//
// POSIX: flock() on the file, in /tmp/vantrel-locks (sticky and writable by
// every user, like /tmp). Windows: the file opened for this process alone, in
// vantrel-locks in the machine's ProgramData folder.
class SystemOutputLock final : public OutputLock {
public:
    using WarnOnce = LockWarnOnce;
    using Settings = SystemOutputLockSettings;

    // `holder` names this program in other programs' refusals ("vantrel-cli").
    explicit SystemOutputLock(std::string holder, Settings settings = {});
    ~SystemOutputLock() override;
    SystemOutputLock(const SystemOutputLock&) = delete;
    SystemOutputLock& operator=(const SystemOutputLock&) = delete;

    Claim acquire(const std::string& key, const std::string& output) override;
    void release() override;

    static std::filesystem::path defaultDirectory();

private:
    struct Held;  // the platform's handles on the lock and record files
    Claim unlocked(const std::string& output, const std::string& problem);

    std::string holder_;
    Settings settings_;
    std::unique_ptr<Held> held_;
};

// What the platforms share: the files' names and what the holder writes.
namespace output_lock {

// A plain file name for the lock of `key`: its safe characters for the
// reader, and a hash of the whole key so that no two keys share a file.
// Never a path, whatever the key holds.
std::string fileName(std::string_view key);
// The record file of the holder `owner` (a user id or name, made safe) for
// the lock file `lockName`: "<lockName without .lock>.<owner>.holder".
std::string recordName(std::string_view lockName, std::string_view owner);
// The owner part of a record file's name, when `name` is a record of the
// lock file `lockName`.
std::optional<std::string> recordOwner(std::string_view name, std::string_view lockName);

struct Holder {
    std::string program;
    long long pid = 0;
    std::string user;  // empty when not known
};
// "1234 vantrel-cli\n".
std::string holderRecord(std::string_view program, long long pid);
// Empty when the record is not one (a holder that has not written it yet,
// or one that let go). The user is not in the record.
std::optional<Holder> parseHolder(std::string_view record);

// "output 'x' is being written by vantrel-cli (pid 1234); wait for it to finish".
std::string busyText(std::string_view output, const std::optional<Holder>& holder);
// Who holds the output, through which file, and how to go on.
std::string busyAdvice(std::string_view output, const std::optional<Holder>& holder,
                       const std::filesystem::path& lockFile);
// A lock file that is none (a link, a FIFO, a file that cannot be opened):
// whoever put it there keeps every Vantrel program off the output.
std::string foreignAdvice(std::string_view output, const std::filesystem::path& lockFile,
                          std::string_view problem);
// "Warning: output 'x' is being written by ...; writing to it anyway (--ignore-lock)".
std::string ignoredText(std::string_view output, const std::optional<Holder>& holder);
// "Warning: cannot make sure that no other program writes to output 'x':
// <problem>; writing without a lock".
std::string unsureText(std::string_view output, std::string_view problem);

// The most of a record a refused program reads.
inline constexpr std::size_t kMaxRecordLength = 256;
// The most folder entries a refused program looks through for the holder's
// record: a folder that others filled with files must not hold it up.
inline constexpr std::size_t kMaxRecordSearch = 4096;

}  // namespace output_lock

}  // namespace vantrel
