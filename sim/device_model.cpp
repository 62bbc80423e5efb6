/*
 * Simulates a MIDI device that takes a firmware image: receive() sorts each message into probe,
 * start write, data packet or other, records it, and returns the Replies it causes, each with a
 * delay. The mode is worked out on each call from the normal answers left, the reboot and restart
 * times and the write state. After normalAnswers normal probe replies it reboots into update mode;
 * a start write sets the packet count, each packet is either accepted with a next note or refused
 * with a resend note, and the last finishes the image and may start a restart. DeviceConfig adds
 * faults: garbage, resend storms, deliberate refusals, and lost, doubled or withheld notes.
 */
#include "sim/device_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace vantrel {

namespace {

// The device's own view of the wire format. It deliberately does not reuse the
// tool's protocol code: a shared mistake would otherwise go unnoticed.
constexpr std::uint8_t kStart = 0xF0;
constexpr std::uint8_t kEnd = 0xF7;
constexpr std::array<std::uint8_t, 3> kTag = {0x51, 0x54, 0x18};
constexpr std::uint8_t kStartWriteMark = 0x29;
// A probe and a start write are both nine bytes; byte 7 tells them apart, 0 against
// kStartWriteMark.
constexpr std::size_t kProbeLength = 9;
constexpr std::size_t kStartWriteLength = 9;
constexpr std::size_t kPacketHeader = 9;      // F0 c0 c1 51 54 18 r2 r1 r0
constexpr std::size_t kMinPacketLength = 12;  // one image byte
constexpr std::size_t kMaxPacketLength = 42;  // 28 image bytes
// 28 image bytes pack into four groups of one top-bits byte and seven data bytes, 32 bytes, so 9 +
// 32 + F7 gives 42.
constexpr std::size_t kBytesPerPacket = 28;
constexpr std::size_t kGroupBytes = 7;
constexpr std::uint8_t kReplyNormal = 1;
constexpr std::uint8_t kReplyUpdate = 2;
constexpr std::uint8_t kDataMask = 0x7F;

// Note On messages the device paces the tool with: one asks for the next packet, the other for the
// same packet again.
const std::vector<std::uint8_t> kNextNote = {0x90, 0x51, 0x54};
const std::vector<std::uint8_t> kResendNote = {0x90, 0x61, 0x00};

// How many unrelated messages go out ahead of each answer when garbage is on.
constexpr unsigned kGarbagePerAnswer = 2;
// How many bytes of an ignored message lastEvent() shows.
constexpr std::size_t kShownBytes = 12;

bool isDataByte(std::uint8_t b) {
    return b <= kDataMask;
}

// Three 7-bit bytes, most significant first: 00 01 05 gives 128 + 5 = 133.
std::uint32_t readCount(std::span<const std::uint8_t> three) {
    return (std::uint32_t{three[0]} << 14) | (std::uint32_t{three[1]} << 7) | three[2];
}

// Hundredths are the minor part: 101 reads v1.01.
std::string versionLabel(std::uint32_t version) {
    char text[32];
    std::snprintf(text, sizeof text, "v%u.%02u", version / 100u, version % 100u);
    return text;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    char b[4];
    for (std::size_t k = 0; k < bytes.size() && k < kShownBytes; ++k) {
        std::snprintf(b, sizeof b, k ? " %02X" : "%02X", bytes[k]);
        out += b;
    }
    if (bytes.size() > kShownBytes) out += " ...";
    return out;
}

std::string packetLabel(std::uint32_t index, std::uint32_t total) {
    return "packet " + std::to_string(index + 1) + "/" + std::to_string(total);
}

bool isProbe(std::span<const std::uint8_t> m) {
    // Only bytes 0, 6, 7 and 8 are checked here; onProbe() compares the model id.
    return m.size() == kProbeLength && m[0] == kStart && m[6] == 0x00 && m[7] == 0x00 &&
           m[8] == kEnd;
}

bool isStartWrite(std::span<const std::uint8_t> m) {
    return m.size() == kStartWriteLength && m[0] == kStart &&
           std::equal(kTag.begin(), kTag.end(), m.begin() + 1) && m[7] == kStartWriteMark &&
           m[8] == kEnd;
}

// Anything that carries the packet tag where a DataPacket has it is taken as a
// try at one, so that a mangled packet is refused and asked for again instead
// of leaving the tool waiting.
bool looksLikePacket(std::span<const std::uint8_t> m) {
    // Six bytes at least, so the tag at bytes 3 to 5 is in range; the checksum bytes 1 and 2 may
    // be anything.
    return m.size() >= kTag.size() + 3 && m[0] == kStart &&
           std::equal(kTag.begin(), kTag.end(), m.begin() + 3);
}

std::vector<std::uint8_t> probeReply(const ModelId& id, std::uint32_t version, std::uint8_t mode) {
    // Versions past 16383 do not fit two data bytes; keeping the reply valid
    // MIDI matters more than carrying them.
    return {kStart,
            id[0],
            id[1],
            id[2],
            id[3],
            id[4],
            static_cast<std::uint8_t>((version / 128) & kDataMask),
            static_cast<std::uint8_t>(version % 128),
            mode,
            kEnd};
}

// Messages a correct tool must pass over: other channels, other keys and
// velocities, a Note Off, a reply of another model, a reply one byte too long,
// and a universal SysEx.
std::vector<std::uint8_t> garbageMessage(unsigned turn, const ModelId& id) {
    // Another model's id differs from this one only in the lowest bit of its last byte.
    ModelId other = id;
    other[4] ^= 0x01;
    switch (turn % 8) {
        case 0:
            return {0xB0, 0x07, 0x64};
        case 1:
            return {0x80, 0x61, 0x00};
        case 2:
            return {0x90, 0x51, 0x00};
        case 3:
            return {0x91, 0x51, 0x54};
        case 4:
            return {0x90, 0x61, 0x01};
        case 5:
            return probeReply(other, 101, kReplyUpdate);
        case 6: {
            // The same reply with a zero before F7, eleven bytes instead of ten.
            auto longer = probeReply(id, 101, kReplyUpdate);
            longer.insert(longer.end() - 1, 0x00);
            return longer;
        }
        default:
            return {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7};
    }
}

}  // namespace

const char* modeName(DeviceModel::Mode mode) {
    switch (mode) {
        case DeviceModel::Mode::Normal:
            return "normal";
        case DeviceModel::Mode::Rebooting:
            return "rebooting";
        case DeviceModel::Mode::Update:
            return "update";
        case DeviceModel::Mode::Writing:
            return "writing";
        case DeviceModel::Mode::Finished:
            return "finished";
    }
    return "unknown";
}

DeviceModel::DeviceModel(DeviceConfig config)
    : config_(std::move(config)),
      normalLeft_(config_.normalAnswers),
      version_(config_.firmwareVersion) {}

// The order of checks matters: answers still owed come first, then a restart, then the reboot into
// update mode, and only then the write's state.
DeviceModel::Mode DeviceModel::mode(Clock::TimePoint now) const {
    if (normalLeft_ > 0) return Mode::Normal;
    // Restarted after its update, it runs its firmware again.
    if (restartAt_) return now < *restartAt_ ? Mode::Rebooting : Mode::Normal;
    // With normalAnswers of zero and no updateAt_, the device is in update mode from the start.
    if (updateAt_ && now < *updateAt_) return Mode::Rebooting;
    if (stats_.complete) return Mode::Finished;
    if (writing_) return Mode::Writing;
    return Mode::Update;
}

std::vector<DeviceModel::Reply> DeviceModel::receive(std::span<const std::uint8_t> message,
                                                     Clock::TimePoint now) {
    // Only the last kKeptMessages messages are kept; receivedCount_ counts them all.
    if (received_.size() == kKeptMessages) received_.pop_front();
    received_.emplace_back(message.begin(), message.end());
    ++receivedCount_;
    std::vector<Reply> replies;
    if (message.empty()) {
        lastEvent_ = "empty message -> ignored";
    } else if (isProbe(message)) {
        onProbe(message, now, replies);
    } else if (isStartWrite(message)) {
        onStartWrite(message, now, replies);
    } else if (looksLikePacket(message)) {
        const Mode m = mode(now);
        if (m == Mode::Writing)
            onDataPacket(message, now, replies);
        else
            lastEvent_ = std::string("packet in ") + modeName(m) + " mode -> ignored";
    } else {
        lastEvent_ = "unknown " + std::to_string(message.size()) + "-byte message " +
                     hexBytes(message) + " -> ignored";
    }
    return replies;
}

void DeviceModel::onProbe(std::span<const std::uint8_t> message, Clock::TimePoint now,
                          std::vector<Reply>& replies) {
    if (!std::equal(config_.modelId.begin(), config_.modelId.end(), message.begin() + 1)) {
        lastEvent_ = "probe for another model -> no answer";
        return;
    }
    switch (mode(now)) {
        case Mode::Normal:
            ++stats_.probesAnswered;
            answer(probeReply(config_.modelId, version_, kReplyNormal), replies);
            lastEvent_ = "probe -> normal reply " + versionLabel(version_);
            // Back from its restart, it stays in normal mode.
            if (restartAt_) return;
            // The last normal answer starts the reboot: update mode begins rebootDelay after it.
            if (--normalLeft_ == 0) {
                updateAt_ = now + config_.rebootDelay;
                lastEvent_ += ", rebooting into update mode";
            }
            return;
        case Mode::Rebooting:
            lastEvent_ = "probe while rebooting -> no answer";
            return;
        case Mode::Update:
        case Mode::Writing:
        case Mode::Finished:
            ++stats_.probesAnswered;
            answer(probeReply(config_.modelId, version_, kReplyUpdate), replies);
            lastEvent_ = "probe -> update reply " + versionLabel(version_);
            return;
    }
}

void DeviceModel::onStartWrite(std::span<const std::uint8_t> message, Clock::TimePoint now,
                               std::vector<Reply>& replies) {
    const Mode m = mode(now);
    // Update, writing and finished modes all accept it.
    if (m == Mode::Normal || m == Mode::Rebooting) {
        lastEvent_ = std::string("start write in ") + modeName(m) + " mode -> ignored";
        return;
    }
    const auto counts = message.subspan(4, 3);
    if (!std::all_of(counts.begin(), counts.end(), isDataByte)) {
        lastEvent_ = "start write with a count byte of 80 or more -> ignored";
        return;
    }
    const std::uint32_t total = readCount(counts);
    if (total == 0) {
        lastEvent_ = "start write for 0 packets -> ignored";
        return;
    }
    // Resets all write state, the deliberate-refusal and storm counters included, so a repeated
    // start write begins over at packet 0.
    totalPackets_ = total;
    nextPacket_ = 0;
    image_.clear();
    stats_.packetsAccepted = 0;
    stats_.complete = false;
    refusedOnPurpose_.reset();
    stormAsked_ = 0;
    notesPaced_ = 0;
    writing_ = true;
    lastEvent_ = "start write: " + std::to_string(total) + " packets -> next";
    pace(kNextNote, replies);
}

void DeviceModel::onDataPacket(std::span<const std::uint8_t> message, Clock::TimePoint now,
                               std::vector<Reply>& replies) {
    // Labelled by the packet it expects, not by what the message claims.
    const std::string label = packetLabel(nextPacket_, totalPackets_);
    auto refuse = [&](const std::string& why) {
        ++stats_.badPackets;
        lastEvent_ = label + " " + why + " -> resend";
        askResend(replies);
    };

    // 12 is one packed group of one byte, 42 is four full groups.
    if (message.size() < kMinPacketLength || message.size() > kMaxPacketLength)
        return refuse("bad length " + std::to_string(message.size()));
    if (message.back() != kEnd) return refuse("does not end with F7");
    const auto inner = message.subspan(1, message.size() - 2);
    if (!std::all_of(inner.begin(), inner.end(), isDataByte))
        return refuse("has a byte of 80 or more");

    std::uint32_t sum = 0;
    // The checksum covers byte 3 up to before F7, kept to 16 bits, and travels as its low 7 bits
    // in byte 1 and the next 7 in byte 2: a sum of 300 gives 44 and 2.
    for (std::size_t k = 3; k + 1 < message.size(); ++k) sum += message[k];
    sum &= 0xFFFF;
    if (message[1] != (sum & kDataMask) || message[2] != ((sum >> 7) & kDataMask))
        return refuse("bad checksum");

    // Bytes 6 to 8 count the packets still to come, this one included: with 10 in all and 3
    // accepted, 7 is wanted.
    const std::uint32_t remaining = readCount(message.subspan(6, 3));
    const std::uint32_t wanted = totalPackets_ - nextPacket_;
    if (remaining != wanted)
        return refuse("wrong remaining count " + std::to_string(remaining) + " (want " +
                      std::to_string(wanted) + ")");

    const auto data = unpack(message.subspan(kPacketHeader, message.size() - kPacketHeader - 1));
    if (!data) return refuse("bad 7-in-8 packing");
    const bool last = nextPacket_ + 1 == totalPackets_;
    if (!last && data->size() != kBytesPerPacket)
        return refuse("carries " + std::to_string(data->size()) + " bytes (want " +
                      std::to_string(kBytesPerPacket) + ")");

    // A storm asks again for one packet, resends times or, with no resends set, without end; the
    // packet passes every check each time before the ask.
    if (config_.storm && config_.storm->packet == nextPacket_ &&
        (!config_.storm->resends || stormAsked_ < *config_.storm->resends)) {
        ++stormAsked_;
        lastEvent_ = label + " ok, asking again (" + std::to_string(stormAsked_) + ")";
        askResend(replies);
        return;
    }

    // Every resendEvery-th packet, counting from 1, is refused once: with 3, indexes 2, 5 and 8;
    // refusedOnPurpose_ lets the next try through.
    if (config_.resendEvery != 0 && (nextPacket_ + 1) % config_.resendEvery == 0 &&
        refusedOnPurpose_ != nextPacket_) {
        refusedOnPurpose_ = nextPacket_;
        lastEvent_ = label + " ok, asking again";
        askResend(replies);
        return;
    }

    image_.insert(image_.end(), data->begin(), data->end());
    ++stats_.packetsAccepted;
    ++nextPacket_;
    lastEvent_ = label + " ok";
    if (last) {
        stats_.complete = true;
        writing_ = false;
        lastEvent_ += " -> complete";
    }
    pace(kNextNote, replies);
    if (last && config_.restartAfter) {
        // Its last request goes out before it is switched off.
        restartAt_ = now + config_.replyDelay + *config_.restartAfter;
        // A restart may come back with another firmware version, which later probes report.
        version_ = config_.restartVersion.value_or(version_);
        lastEvent_ += ", restarting";
    }
}

void DeviceModel::askResend(std::vector<Reply>& replies) {
    ++stats_.resendsAsked;
    pace(kResendNote, replies);
}

// Once silentAfter packets are accepted, no note goes out, next or resend.
bool DeviceModel::silent() const {
    return config_.silentAfter && stats_.packetsAccepted >= *config_.silentAfter;
}

void DeviceModel::pace(std::vector<std::uint8_t> note, std::vector<Reply>& replies) {
    if (silent()) {
        lastEvent_ += " (silent)";
        return;
    }
    // notesPaced_ counts the notes that reach this point since the start write, and dropNote and
    // repeatNote pick one by that index; a silent note takes no index.
    const unsigned index = notesPaced_++;
    if (config_.dropNote == index) {
        lastEvent_ += " (note lost)";
        return;
    }
    std::vector<std::uint8_t> copy;
    if (config_.repeatNote == index) copy = note;
    answer(std::move(note), replies);
    if (!copy.empty()) {
        // The copy follows repeatDelay later, with no garbage ahead of it.
        replies.push_back({config_.replyDelay + config_.repeatDelay, std::move(copy)});
        lastEvent_ += " (note sent twice)";
    }
}

void DeviceModel::answer(std::vector<std::uint8_t> bytes, std::vector<Reply>& replies) {
    // Garbage is listed ahead of the answer with the same delay; garbageTurn_ runs on across
    // answers and writes.
    if (config_.garbage)
        for (unsigned k = 0; k < kGarbagePerAnswer; ++k)
            replies.push_back(
                {config_.replyDelay, garbageMessage(garbageTurn_++, config_.modelId)});
    replies.push_back({config_.replyDelay, std::move(bytes)});
}

// Groups of one top-bits byte and up to seven data bytes; bit 6 - k of the top byte is the high
// bit of data byte k.
std::optional<std::vector<std::uint8_t>> DeviceModel::unpack(std::span<const std::uint8_t> data) {
    if (!std::all_of(data.begin(), data.end(), isDataByte)) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(data.size());
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t top = data[pos];
        // The last group may be short: it holds whatever is left after its top byte.
        const std::size_t count = std::min(kGroupBytes, data.size() - pos - 1);
        // A top-bits byte with nothing after it, or with bits set for bytes
        // that are not there, is not something a packer makes.
        if (count == 0) return std::nullopt;
        // For a group of count bytes the low 7 - count bits must be clear: a one-byte group allows
        // only bit 6.
        if ((top & ((1u << (kGroupBytes - count)) - 1)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t high = (top >> (6 - k)) & 1;
            // Top byte 0x40 followed by 0x01 gives 0x81.
            out.push_back(static_cast<std::uint8_t>(data[pos + 1 + k] | (high << 7)));
        }
        pos += 1 + count;
    }
    return out;
}

}  // namespace vantrel
