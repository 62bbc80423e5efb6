// The simulated device fed arbitrary host messages: correct packets, packets
// with a byte changed, packets for the wrong index, probes, StartWrites with
// any count, and raw bytes. The model must never crash, never take a packet
// that is not the exact encoding of what it decoded for the index it waits
// for, rebuild exactly what it took, answer only with valid MIDI, and keep
// its counters consistent with one another.
//
// Input: eight bytes of device configuration (see configFrom), then records
//   header  bits 0-1: 0 raw bytes (a length byte, then the bytes), 1 Probe,
//                     2 StartWrite, 3 DataPacket (see packetFrom)
//           bits 2-7: virtual time passing before it, in 10 ms steps.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/protocol.h"
#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_check.h"
#include "sim/device_model.h"

namespace {

using namespace vantrel;
using fuzz::ByteReader;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The model every simulated device is given. probeFrom changes one of its bytes to make probes for
// other models.
const ModelId kModel = {'A', 'B', 'C', 'D', 'E'};
// These are the only two pacing notes that checkReplies accepts besides probe replies.
const Bytes kNextNote = {0x90, 0x51, 0x54};
const Bytes kResendNote = {0x90, 0x61, 0x00};
// The top six header bits count steps of this size, so up to 63 × 10 ms = 630 ms can pass before
// one message.
constexpr auto kTimeStep = 10ms;
// The third configuration byte times this step gives the reboot delay, from 0 to 2550 ms.
constexpr auto kRebootStep = 10ms;
constexpr unsigned kHeaderKindMask = 3;
constexpr unsigned kHeaderTimeShift = 2;

// Holds the device configuration plus the two values that decide the image from which the harness
// builds its packets.
struct Setup {
    DeviceConfig config;
    std::uint8_t imageSeed = 0;
    std::size_t lastPacketBytes = kImageBytesPerPacket;
};

// Reads eight bytes: flags, silentAfter, reboot delay, reply delay in ms, a two-byte firmware
// version, the image seed and the last-packet length. In flags, bits 0-1 give normalAnswers, bits
// 2-4 resendEvery, bit 5 garbage, and bit 6 whether silentAfter applies. Past the input's end each
// byte reads 0.
Setup configFrom(ByteReader& in) {
    Setup s;
    const std::uint8_t flags = in.byte();
    s.config.modelId = kModel;
    s.config.normalAnswers = flags & 3;
    s.config.resendEvery = (flags >> 2) & 7;
    s.config.garbage = (flags & 0x20) != 0;
    const std::uint8_t silentAfter = in.byte();
    if (flags & 0x40) s.config.silentAfter = silentAfter;
    s.config.rebootDelay = in.byte() * kRebootStep;
    s.config.replyDelay = std::chrono::milliseconds(in.byte());
    s.config.firmwareVersion = in.u16();
    s.imageSeed = in.byte();
    // Maps any byte b to b % kImageBytesPerPacket + 1, so the last packet always carries at least
    // one byte.
    s.lastPacketBytes = in.byte() % kImageBytesPerPacket + 1;
    return s;
}

// The body bytes packet `index` carries: any values, the same every time.
Bytes sliceFor(const Setup& s, std::uint32_t index, std::uint32_t total) {
    // Only the transfer's last packet may be shorter. The bytes depend only on index, position and
    // seed, so asking for the same packet again gives the same slice.
    const std::size_t n = index + 1 == total ? s.lastPacketBytes : kImageBytesPerPacket;
    Bytes slice(n);
    for (std::size_t k = 0; k < n; ++k)
        slice[k] = static_cast<std::uint8_t>((index * 131 + k * 29 + s.imageSeed) * 0x9D);
    return slice;
}

// Packet `index` of a transfer of `total` packets: the slice alone as the
// only packet of a transfer that has exactly the packets left, which is
// byte for byte what the whole image would make.
DataPacket packetOf(std::span<const std::uint8_t> slice, std::uint32_t remaining) {
    // The same call builds packets to send and rebuilds the expected encoding of a decoded packet
    // in the main loop, so both agree by construction.
    return buildDataPacket(slice, remaining, 0);
}

// A DataPacket for the index the device waits for or one beside it, maybe
// with one byte changed.
Bytes packetFrom(ByteReader& in, const Setup& s, const DeviceModel& device) {
    // Before any StartWrite the expected count can be 0. Raising it to 1 keeps total - 1 and total
    // - index from wrapping.
    const std::uint32_t total = std::max<std::uint32_t>(device.expectedPackets(), 1);
    const int offset = static_cast<int>(in.byte() % 4) - 1;  // -1 .. +2
    const std::int64_t wanted = std::int64_t{device.nextPacket()} + offset;
    // Clamped into 0..total-1. For example, awaited index 0 with offset -1 gives 0, and awaited 4
    // of 5 with +2 gives 4.
    const auto index = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted, 0, total - 1));
    const DataPacket p = packetOf(sliceFor(s, index, total), total - index);
    Bytes bytes(p.bytes.begin(), p.bytes.begin() + p.size);
    const std::uint8_t where = in.byte();
    // A zero position byte leaves the packet whole. Otherwise one byte is XORed, with a flip of 0
    // turned into 1 so that the byte always changes.
    if (where != 0) {
        const std::uint8_t flip = in.byte();
        bytes[where % bytes.size()] ^= flip == 0 ? 1 : flip;
    }
    return bytes;
}

Bytes startWriteFrom(ByteReader& in) {
    const auto t2 = in.byte(), t1 = in.byte(), t0 = in.byte();
    // The count bytes are arbitrary, so they may be 0x80 or above, or all zero. takenStartWrite
    // decides whether the device must take the message.
    return {0xF0, 0x51, 0x54, 0x18, t2, t1, t0, 0x29, 0xF7};
}

Bytes probeFrom(ByteReader& in) {
    ModelId id = kModel;
    const std::uint8_t other = in.byte();
    // A non-zero XOR always changes the chosen byte, so any non-zero choice gives a probe for a
    // model other than kModel.
    if (other != 0) id[other % id.size()] ^= other;
    const auto probe = buildProbe(id);
    return Bytes(probe.begin(), probe.end());
}

bool isValidMidi(const Bytes& m) {
    if (m.empty()) return false;
    // A SysEx message must run from F0 to F7 with only data bytes between.
    if (m.front() == 0xF0) {
        return m.size() >= 2 && m.back() == 0xF7 &&
               std::all_of(m.begin() + 1, m.end() - 1, [](std::uint8_t b) { return b < 0x80; });
    }
    // Any other message must be a three-byte channel message, so real-time and two-byte forms
    // fail.
    return m.size() == 3 && m[0] >= 0x80 && m[0] < 0xF0 && m[1] < 0x80 && m[2] < 0x80;
}

bool isProbeFor(const Bytes& m, const ModelId& id) {
    const auto probe = buildProbe(id);
    return m.size() == probe.size() && std::equal(m.begin(), m.end(), probe.begin());
}

bool isDataBytes(std::span<const std::uint8_t> b) {
    // Data bytes in MIDI are those below 0x80.
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x < 0x80; });
}

// The StartWrite the device must take: the exact frame, three count bytes
// that are data bytes, and a count that is not zero.
std::optional<std::uint32_t> takenStartWrite(const Bytes& m, DeviceModel::Mode mode) {
    if (m.size() != kStartWriteSize || m[0] != 0xF0 || m[1] != 0x51 || m[2] != 0x54 ||
        m[3] != 0x18 || m[7] != 0x29 || m[8] != 0xF7)
        return std::nullopt;
    // A well-formed StartWrite must be ignored while the device is in Normal or Rebooting mode.
    if (mode == DeviceModel::Mode::Normal || mode == DeviceModel::Mode::Rebooting)
        return std::nullopt;
    if (!isDataBytes(std::span(m).subspan(4, 3))) return std::nullopt;
    // The count is three 7-bit groups, high first. For example, bytes 00 01 05 give 1 × 128 + 5 =
    // 133.
    const std::uint32_t total = std::uint32_t{m[4]} << 14 | std::uint32_t{m[5]} << 7 | m[6];
    if (total == 0) return std::nullopt;
    return total;
}

// Checks one message's effect, against the device as it was just before it.
struct Before {
    // Copied before receive, so every counter can be compared with its value after the message.
    DeviceModel::Stats stats;
    DeviceModel::Mode mode;
    std::uint32_t next;
    std::uint32_t total;
};

void checkReplies(const std::vector<DeviceModel::Reply>& replies, const Setup& s) {
    for (const auto& r : replies) {
        // Every reply must carry the configured reply delay and be valid MIDI. With garbage set,
        // that is all that is required of it.
        FUZZ_CHECK(r.delay == s.config.replyDelay, "every answer comes after the reply delay");
        FUZZ_CHECK(isValidMidi(r.bytes), "every answer is valid MIDI");
        if (s.config.garbage) continue;
        // Byte 8 holds the mode of a probe reply, the same position checkProbeAnswer builds below.
        const bool reply = r.bytes.size() == kProbeReplySize && r.bytes[0] == 0xF0 &&
                           std::equal(kModel.begin(), kModel.end(), r.bytes.begin() + 1) &&
                           (r.bytes[8] == kModeNormal || r.bytes[8] == kModeUpdate);
        FUZZ_CHECK(reply || r.bytes == kNextNote || r.bytes == kResendNote,
                   "without garbage the device sends only replies and pacing notes");
    }
}

void checkProbeAnswer(const Bytes& m, const Before& b, const DeviceModel& device, const Setup& s,
                      const std::vector<DeviceModel::Reply>& replies) {
    // A probe is answered exactly when it is byte for byte the kModel probe and the device was not
    // rebooting before it.
    const bool answers = isProbeFor(m, kModel) && b.mode != DeviceModel::Mode::Rebooting;
    FUZZ_CHECK(device.stats().probesAnswered == b.stats.probesAnswered + (answers ? 1u : 0u),
               "exactly the probes for its model are answered, except while rebooting");
    if (!answers) return;
    // Any mode other than Normal, Writing for example, answers as update mode.
    const std::uint8_t mode = b.mode == DeviceModel::Mode::Normal ? kModeNormal : kModeUpdate;
    // The version goes out as two 7-bit bytes, high first. For example, 300 gives 2 and 44, and
    // only the low 14 bits of the 16-bit value survive.
    const std::uint32_t v = s.config.firmwareVersion;
    const Bytes want = {0xF0,
                        'A',
                        'B',
                        'C',
                        'D',
                        'E',
                        static_cast<std::uint8_t>((v / 128) & 0x7F),
                        static_cast<std::uint8_t>(v % 128),
                        mode,
                        0xF7};
    // The probe reply is expected last among the replies to this message.
    FUZZ_CHECK(!replies.empty() && replies.back().bytes == want,
               "a probe is answered with the reply of the device's mode");
}

// With VANTREL_FUZZ_VERBOSE set, what the device made of each message is
// told on stderr: for reading what a corpus file or a finding does.
bool verbose() {
    // Read once. The static keeps later calls from looking the variable up again.
    static const bool on = std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr;
    return on;
}

}  // namespace

// Runs one script. It configures the device, then feeds each record's message at its virtual time
// and checks the device against a snapshot taken just before that message. rebuilt follows the
// bytes of every accepted packet and must equal the device's image at the end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const Setup setup = configFrom(in);
    DeviceModel device(setup.config);

    Clock::TimePoint now{};
    Bytes rebuilt;  // what the accepted packets carried, in order
    std::size_t fed = 0;
    while (!in.empty()) {
        const std::uint8_t header = in.byte();
        // Time only moves forward, and the device sees it through receive and mode.
        now += (header >> kHeaderTimeShift) * kTimeStep;
        Bytes message;
        switch (header & kHeaderKindMask) {
            case 0: {
                // The length byte may exceed what is left of the input, in which case bytes()
                // gives fewer bytes.
                const auto raw = in.bytes(in.byte());
                message.assign(raw.begin(), raw.end());
                break;
            }
            case 1:
                message = probeFrom(in);
                break;
            case 2:
                message = startWriteFrom(in);
                break;
            default:
                message = packetFrom(in, setup, device);
                break;
        }

        // Taken before receive, so each check below measures the effect of this one message.
        const Before b{device.stats(), device.mode(now), device.nextPacket(),
                       device.expectedPackets()};
        const auto replies = device.receive(message, now);
        ++fed;
        const auto& st = device.stats();
        if (verbose()) std::fprintf(stderr, "device: %s\n", device.lastEvent().c_str());

        // received keeps at most kKeptMessages messages, while receivedCount counts every message
        // fed.
        FUZZ_CHECK(device.receivedCount() == fed && device.received().back() == message &&
                       device.received().size() <= DeviceModel::kKeptMessages,
                   "every message is counted, the last kept as received");
        checkReplies(replies, setup);
        checkProbeAnswer(message, b, device, setup, replies);
        // Only in Writing mode must the exact awaited packet be taken. In other modes such a
        // packet is not constrained.
        if (b.mode == DeviceModel::Mode::Writing) {
            const DataPacket correct = packetOf(sliceFor(setup, b.next, b.total), b.total - b.next);
            if (message.size() == correct.size &&
                std::equal(message.begin(), message.end(), correct.bytes.begin())) {
                FUZZ_CHECK(st.badPackets == b.stats.badPackets,
                           "a correct packet is never refused");
                // With resendEvery set, a correct packet may be answered with a resend request
                // instead of being taken.
                FUZZ_CHECK(st.packetsAccepted == b.stats.packetsAccepted + 1 ||
                               (setup.config.resendEvery != 0 &&
                                st.resendsAsked == b.stats.resendsAsked + 1),
                           "a correct packet is taken, or asked again on purpose");
            }
        }
        FUZZ_CHECK(st.resendsAsked - b.stats.resendsAsked <= 1, "at most one resend per message");
        FUZZ_CHECK(st.badPackets - b.stats.badPackets <= 1, "at most one refusal per message");

        if (const auto total = takenStartWrite(message, b.mode)) {
            // A taken StartWrite starts a new image, so the bytes rebuilt so far are dropped.
            rebuilt.clear();
            FUZZ_CHECK(device.expectedPackets() == *total, "StartWrite sets the packet count");
            FUZZ_CHECK(device.nextPacket() == 0 && st.packetsAccepted == 0 && !st.complete &&
                           device.image().empty(),
                       "StartWrite starts a transfer afresh");
            FUZZ_CHECK(device.mode(now) == DeviceModel::Mode::Writing, "StartWrite starts writing");
        } else if (st.packetsAccepted != b.stats.packetsAccepted) {
            FUZZ_CHECK(st.packetsAccepted == b.stats.packetsAccepted + 1,
                       "one packet taken per message");
            FUZZ_CHECK(b.mode == DeviceModel::Mode::Writing,
                       "packets are taken only while writing");
            FUZZ_CHECK(st.badPackets == b.stats.badPackets, "a packet taken is not also refused");
            FUZZ_CHECK(message.size() > kDataPacketHeaderSize + 1, "a packet taken has data");
            const auto decoded = DeviceModel::unpack(std::span(message).subspan(
                kDataPacketHeaderSize, message.size() - kDataPacketHeaderSize - 1));
            FUZZ_CHECK(decoded.has_value(), "a packet taken unpacks");
            // Only the packet at index total - 1 may carry fewer than a full packet's bytes.
            const bool last = b.next + 1 == b.total;
            FUZZ_CHECK(last ? decoded->size() <= kImageBytesPerPacket
                            : decoded->size() == kImageBytesPerPacket,
                       "a packet taken carries 28 bytes, the last one up to 28");
            // Re-encoding the decoded bytes for the awaited index rules out a packet that unpacks
            // correctly but differs in some byte the decoding does not use.
            const DataPacket canonical = packetOf(*decoded, b.total - b.next);
            FUZZ_CHECK(message.size() == canonical.size &&
                           std::equal(message.begin(), message.end(), canonical.bytes.begin()),
                       "a packet taken is exactly the encoding of its bytes for the awaited index");
            rebuilt.insert(rebuilt.end(), decoded->begin(), decoded->end());
            FUZZ_CHECK(st.complete == last, "the transfer completes with its last packet");
        } else {
            // A message that is neither a taken StartWrite nor a taken packet must leave
            // completion and the transfer position as they were.
            FUZZ_CHECK(st.complete == b.stats.complete, "only a packet or StartWrite completes");
            FUZZ_CHECK(device.nextPacket() == b.next && device.expectedPackets() == b.total,
                       "a message that is not taken moves nothing");
        }

        // The whole image is compared at the end; here only what changed.
        FUZZ_CHECK(device.image().size() == rebuilt.size() &&
                       std::equal(device.image().end() -
                                      std::min<std::size_t>(rebuilt.size(), kImageBytesPerPacket),
                                  device.image().end(),
                                  rebuilt.end() -
                                      std::min<std::size_t>(rebuilt.size(), kImageBytesPerPacket)),
                   "the image grows by what each packet taken carried");
        // The awaited index must count the packets taken. A resend or refusal leaves both
        // unchanged.
        FUZZ_CHECK(device.nextPacket() == st.packetsAccepted,
                   "the awaited index counts packets taken");
        FUZZ_CHECK(st.packetsAccepted <= device.expectedPackets(),
                   "never more packets than announced");
        // A count of 0 is never complete, even when no packets were announced.
        FUZZ_CHECK(st.complete ==
                       (st.packetsAccepted != 0 && st.packetsAccepted == device.expectedPackets()),
                   "complete exactly when every announced packet was taken");
        FUZZ_CHECK(st.probesAnswered >= b.stats.probesAnswered &&
                       st.resendsAsked >= b.stats.resendsAsked &&
                       st.badPackets >= b.stats.badPackets,
                   "life-long counters never go back");
    }
    // The per-message check compares at most one packet's worth of bytes, so the whole image is
    // compared once here.
    FUZZ_CHECK(device.image() == rebuilt, "the image is what the packets taken carried");
    return 0;
}
