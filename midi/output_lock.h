#pragma once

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
    virtual ~OutputLock() = default;

    // Takes `output` (a port name as the MIDI system shows it) for this
    // process, letting go of any output taken before. False when another
    // program holds it, or when no lock could be taken; `why` then says which
    // in plain words, naming the holder where it is known.
    virtual bool acquire(const std::string& output, std::string& why) = 0;
    // Lets the output go; nothing when none is held.
    virtual void release() = 0;
};

// A lock that every program of this user on the machine sees, and that the
// system lets go of when the process ends, however it ends. One file per
// output name in a directory of the user's own; the holder writes its process
// id and name into it, so that a refused program can say whom it waits for.
// POSIX: flock() on the file. Windows: the file opened for this process alone.
class SystemOutputLock final : public OutputLock {
public:
    // `holder` names this program in other programs' refusals ("vantrel-cli").
    // `directory` empty: defaultDirectory().
    explicit SystemOutputLock(std::string holder, std::filesystem::path directory = {});
    ~SystemOutputLock() override;
    SystemOutputLock(const SystemOutputLock&) = delete;
    SystemOutputLock& operator=(const SystemOutputLock&) = delete;

    bool acquire(const std::string& output, std::string& why) override;
    void release() override;

    // POSIX: $XDG_RUNTIME_DIR/vantrel, or /tmp/vantrel-<uid> without it.
    // Windows: vantrel-locks in the user's temporary folder.
    static std::filesystem::path defaultDirectory();

private:
    struct Held;  // the platform's handle on the locked file
    std::string holder_;
    std::filesystem::path directory_;
    std::unique_ptr<Held> held_;
};

// What the platforms share: the lock file's name and what the holder writes.
namespace output_lock {

// A plain file name for the lock of `output`: its safe characters for the
// reader, and a hash of the whole name so that no two outputs share a file.
// Never a path, whatever the name holds.
std::string fileName(std::string_view output);

struct Holder {
    std::string program;
    long long pid = 0;
};
// "1234 vantrel-cli\n".
std::string holderRecord(std::string_view program, long long pid);
// Empty when the record is not one (a holder that has not written it yet).
std::optional<Holder> parseHolder(std::string_view record);

// "output 'x' is being written by vantrel-cli (pid 1234); wait for it to finish".
std::string busyText(std::string_view output, const std::optional<Holder>& holder);
// "cannot make sure that no other program writes to output 'x': <problem>".
std::string unsureText(std::string_view output, std::string_view problem);

// The most of a record a refused program reads.
inline constexpr std::size_t kMaxRecordLength = 256;

}  // namespace output_lock

}  // namespace vantrel
