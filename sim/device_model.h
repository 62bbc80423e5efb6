#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/types.h"

namespace vantrel {

// A device that asks for one packet again and again before it takes it.
struct ResendStorm {
    std::uint32_t packet = 0;         // the packet's number, from 0
    std::optional<unsigned> resends;  // how many times; none: for ever
};

// What a simulated device is like and which faults it shows.
struct DeviceConfig {
    ModelId modelId{{'A', 'B', 'C', 'D', 'E'}};
    std::uint32_t firmwareVersion = 101;    // the version value in its replies
    unsigned normalAnswers = 0;             // probes answered in normal mode first
    Clock::Duration rebootDelay{};          // silence after the last normal answer
    Clock::Duration replyDelay{};           // before every answer and pacing note
    unsigned resendEvery = 0;               // ask again for every Nth packet (0: never)
    std::optional<unsigned> silentAfter{};  // stop pacing after this many packets
    bool garbage = false;                   // unrelated messages between answers
    std::optional<ResendStorm> storm{};
    // Pacing notes of a transfer, counted from 0 (the answer to StartWrite):
    // one that is lost on the way, and one that arrives twice, the copy
    // repeatDelay after the first.
    std::optional<unsigned> dropNote{};
    std::optional<unsigned> repeatNote{};
    Clock::Duration repeatDelay{};
    // Switched off and on after a complete transfer: silent this long, then
    // running the firmware it was written, answering Probes in normal mode
    // with restartVersion (none: its own version, as if the update had
    // changed nothing).
    std::optional<Clock::Duration> restartAfter{};
    std::optional<std::uint32_t> restartVersion{};
};

// A device on no transport: feed it what the tool sends, it answers bytes.
// Single-threaded; the caller serialises calls.
//
// It checks StartWrite and every DataPacket with its own decoder and checksum,
// not with the tool's builders, so that a fault in the builders shows up as a
// refused packet or a wrong rebuilt image instead of cancelling out.
class DeviceModel {
public:
    struct Reply {
        Clock::Duration delay{};  // after the message that caused it
        std::vector<std::uint8_t> bytes;
    };

    // packetsAccepted and complete belong to the current transfer (a new
    // StartWrite clears them); the other counters run for the device's life.
    struct Stats {
        std::uint32_t packetsAccepted = 0;
        std::uint32_t resendsAsked = 0;
        std::uint32_t badPackets = 0;
        std::uint32_t probesAnswered = 0;
        bool complete = false;
    };

    enum class Mode { Normal, Rebooting, Update, Writing, Finished };

    explicit DeviceModel(DeviceConfig config);

    // One message the tool sent, at time `now`. Returns the answers to send back,
    // in the order they are to be sent.
    std::vector<Reply> receive(std::span<const std::uint8_t> message, Clock::TimePoint now);

    Mode mode(Clock::TimePoint now) const;
    const Stats& stats() const { return stats_; }
    const DeviceConfig& config() const { return config_; }
    // The last messages received (at most kKeptMessages), oldest first, and
    // how many were received in all: a device that runs for days keeps no
    // more than this of what it heard.
    static constexpr std::size_t kKeptMessages = 64;
    const std::deque<std::vector<std::uint8_t>>& received() const { return received_; }
    std::uint64_t receivedCount() const { return receivedCount_; }
    // The image rebuilt from the accepted packets.
    const std::vector<std::uint8_t>& image() const { return image_; }
    std::uint32_t expectedPackets() const { return totalPackets_; }
    // The version value its answers carry now.
    std::uint32_t version() const { return version_; }
    // The number of the DataPacket the device waits for.
    std::uint32_t nextPacket() const { return nextPacket_; }
    // One line on what the last receive() made of its message, for logs.
    const std::string& lastEvent() const { return lastEvent_; }

    // Undoes 7-in-8 packing; empty when the bytes do not decode.
    static std::optional<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> data);

private:
    void onProbe(std::span<const std::uint8_t> message, Clock::TimePoint now,
                 std::vector<Reply>& replies);
    void onStartWrite(std::span<const std::uint8_t> message, Clock::TimePoint now,
                      std::vector<Reply>& replies);
    void onDataPacket(std::span<const std::uint8_t> message, Clock::TimePoint now,
                      std::vector<Reply>& replies);
    // Asks for the expected packet again after a refused one.
    void askResend(std::vector<Reply>& replies);
    // A pacing note, unless the device has gone silent.
    void pace(std::vector<std::uint8_t> note, std::vector<Reply>& replies);
    void answer(std::vector<std::uint8_t> bytes, std::vector<Reply>& replies);
    bool silent() const;

    DeviceConfig config_;
    Stats stats_;
    std::deque<std::vector<std::uint8_t>> received_;
    std::uint64_t receivedCount_ = 0;
    std::vector<std::uint8_t> image_;
    std::uint32_t totalPackets_ = 0;
    std::uint32_t nextPacket_ = 0;
    unsigned normalLeft_ = 0;
    std::optional<Clock::TimePoint> updateAt_;  // when the reboot ends
    std::optional<Clock::TimePoint> restartAt_;  // when the restart after a transfer ends
    std::uint32_t version_;                      // what it answers Probes with
    bool writing_ = false;
    // The packet refused once on purpose (resendEvery), so its copy is taken.
    std::optional<std::uint32_t> refusedOnPurpose_;
    unsigned stormAsked_ = 0;
    unsigned notesPaced_ = 0;  // of this transfer, lost ones included
    unsigned garbageTurn_ = 0;
    std::string lastEvent_;
};

const char* modeName(DeviceModel::Mode mode);

}  // namespace vantrel
