#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/loaded_image.h"
#include "engine/types.h"
#include "image/file_error.h"

namespace vantrel {

class Clock;
class StatusSink;

inline constexpr std::size_t kTrailerSize = 15;
inline constexpr std::array<std::uint8_t, 5> kTrailerMagic = {'Z', 'M', 'e', 'r', 'l'};
// Files this large are refused outright: their length does not fit 32 bits.
inline constexpr std::uint64_t kMaxFileLength = 0xFFFF'FFFFull;

struct FirmwareTrailer {
    ModelId modelId{};
    VersionChars fileVersion{};
    std::uint8_t trailerByte8 = 0;
    std::uint8_t trailerByte9 = 0;
    std::array<std::uint8_t, 5> magic{};
};

// "V" c0 "." c1 c2, cut at the first 00 byte.
std::string versionText(const VersionChars& version);
// Model ID (00 bytes shown as blanks) "," version text ",Firmware,no init",
// ending right after a version text that a 00 byte cut short.
std::string descriptionText(const ModelId& modelId, const VersionChars& version);

enum class Refusal {
    None,
    TooShort,     // shorter than the trailer
    NotFirmware,  // the last five bytes are not the magic
    EmptyBody,    // exactly the trailer
    TooLarge,     // more packets than the count bytes carry, or a file of 4 GiB or more
    OutOfMemory,  // the body could not be held in memory
};

// Posted for every refused file, followed by the reason in plain words.
inline constexpr std::string_view kOpenErrorLine = "Open Error!";

// The plain-words line posted after "Open Error!".
std::string refusalText(Refusal reason);

struct LoadResult {
    bool accepted = false;
    Refusal reason = Refusal::None;
    // The trailer, when the file ends with one (also for a refused file whose
    // trailer was read: its texts are shown).
    bool hasTrailer = false;
    FirmwareTrailer trailer{};
    // The accepted file; none for a refused one.
    std::optional<LoadedImage> image;
};

// Checks and loads a firmware file, and shows nothing: showLoadResult() says
// what came of it. A file that cannot be opened or read throws FileError. The
// caller keeps the image it is given, or none: an image loaded before must
// not outlive a file that was not accepted, so a run can never mix files.
LoadResult loadFirmwareFile(const std::filesystem::path& path);

// What a load shows, in order: the file's version and description when it
// has a trailer, then "Open Error!" and the reason for a refused file, or
// the progress range for an accepted one.
void showLoadResult(StatusSink& status, Clock& clock, const LoadResult& result);

struct PackOptions {
    ModelId modelId{};
    VersionChars version{};
    std::uint8_t trailerByte8 = 0;
    std::uint8_t trailerByte9 = 0;
    bool overwrite = false;
    // Set from another thread to stop the pack; null: it cannot be stopped.
    const std::atomic<bool>* cancel = nullptr;
};

// A pack stopped through PackOptions::cancel; nothing was written.
class PackCancelled : public std::runtime_error {
public:
    PackCancelled() : std::runtime_error("cancelled; nothing was written") {}
};

// Writes body + trailer to `out`. Never writes over `body`; refuses an
// existing `out` unless `overwrite`. The file appears whole or not at all,
// also when the pack is cancelled (PackCancelled).
void packFirmwareFile(const std::filesystem::path& body, const std::filesystem::path& out,
                      const PackOptions& options);

}  // namespace vantrel
