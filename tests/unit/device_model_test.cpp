// The simulated device is the reference the other tests rely on: every
// message and fault knob is checked here, in one place, against its own decoder.
#include "sim/device_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/protocol.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Mode = DeviceModel::Mode;

// These are the five model bytes that probes and probe replies carry right after F0. The expected
// replies below compare them byte for byte.
const ModelId kModel = {'A', 'B', 'C', 'D', 'E'};

Bytes randomImage(std::size_t length, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes image(length);
    for (auto& b : image) b = static_cast<std::uint8_t>(byte(rng));
    return image;
}

// Returns true only for a short message (not SysEx, at most 3 bytes) whose packed word equals
// `word`. SysEx garbage that happens to contain the word's bytes never matches.
bool isWord(const Bytes& message, std::uint32_t word) {
    return !message.empty() && message[0] != kSysExStart && message.size() <= 3 &&
           shortMessageWord(message) == word;
}

// Plays the tool's side of the write phase: NextNote sends packet
// `packetsSent` and counts it (or ends after the last), ResendNote steps back
// one and sends again. Everything else is passed over, as the input handler does.
struct Tool {
    DeviceModel& device;
    Bytes image;
    // This works only because image is declared above it. Members are initialised in declaration
    // order, so if this line moved above image it would count an empty vector.
    std::uint32_t total = packetCount(image.size());
    std::uint32_t packetsSent = 0;
    bool finished = false;
    std::size_t steps = 0;
    // Starts at time 0 and moves on 1 ms with each message sent, so the device's timed modes see
    // time pass during a transfer.
    Clock::TimePoint now{0};

    // Every reply goes into the inbox, garbage included. run then skips whatever is neither
    // NextNote nor ResendNote.
    void send(std::span<const std::uint8_t> message, std::deque<Bytes>& inbox) {
        ++steps;
        now += 1ms;
        for (auto& reply : device.receive(message, now)) inbox.push_back(std::move(reply.bytes));
    }

    // Sends the packet at index packetsSent and only then counts it, so packetsSent is the number
    // of packets handed over so far.
    void sendNextPacket(std::deque<Bytes>& inbox) {
        const auto packet = buildDataPacket(image, total, packetsSent);
        ++packetsSent;
        send(packet.view(), inbox);
    }

    void run() {
        std::deque<Bytes> inbox;
        send(buildStartWrite(total), inbox);
        // Far more than a correct exchange needs; stops a broken one from hanging.
        const std::size_t stepLimit = 4 * std::size_t{total} + 16;
        // The loop also ends when the inbox runs dry. That is how a silent device ends the run
        // with finished still false.
        while (!inbox.empty() && !finished && steps < stepLimit) {
            const Bytes message = std::move(inbox.front());
            inbox.pop_front();
            if (isWord(message, kResendNoteWord)) {
                // After packet i has been sent, packetsSent is i + 1, so stepping back one resends
                // i. At 0, for instance when StartWrite is answered with a resend, packet 0 goes
                // out.
                if (packetsSent > 0) --packetsSent;
                sendNextPacket(inbox);
            } else if (isWord(message, kNextNoteWord)) {
                // A NextNote that arrives once all packets are counted acknowledges the last one.
                // Right after StartWrite, packetsSent is 0, so the same branch sends packet 0.
                if (packetsSent == total)
                    finished = true;
                else
                    sendNextPacket(inbox);
            }
        }
    }
};

TEST(DeviceModelTransfer, RebuildsImageAroundPacketAndGroupEdges) {
    std::mt19937 rng(20240611);
    for (unsigned resendEvery : {0u, 1u, 3u}) {
        // 6, 7 and 8 straddle a group of 7 bytes. 27 to 29 and 55 to 57 straddle the 28-byte edges
        // of one and two packets. 1 is the smallest image.
        for (std::size_t length : {1u, 6u, 7u, 8u, 27u, 28u, 29u, 55u, 56u, 57u, 1000u}) {
            SCOPED_TRACE("image of " + std::to_string(length) + " bytes, resendEvery " +
                         std::to_string(resendEvery));
            DeviceModel device({.resendEvery = resendEvery});
            Tool tool{device, randomImage(length, rng)};
            tool.run();
            EXPECT_TRUE(tool.finished);
            EXPECT_EQ(device.image(), tool.image);
            EXPECT_EQ(device.stats().packetsAccepted, tool.total);
            EXPECT_TRUE(device.stats().complete);
            EXPECT_EQ(device.stats().badPackets, 0u);
            // Every resendEvery-th packet is refused once; for example, 12 packets with
            // resendEvery 3 expect 4 resends.
            EXPECT_EQ(device.stats().resendsAsked, resendEvery ? tool.total / resendEvery : 0u);
            EXPECT_EQ(device.mode(tool.now), Mode::Finished);
        }
    }
}

TEST(DeviceModelTransfer, RandomImagesWithResendsAndGarbage) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> length(1, 3000);
    for (int round = 0; round < 8; ++round) {
        const std::size_t n = length(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ", image of " + std::to_string(n) +
                     " bytes");
        // Garbage replies arrive before each real answer, and the Tool passes over them as the
        // input handler does.
        DeviceModel device({.resendEvery = 2, .garbage = true});
        Tool tool{device, randomImage(n, rng)};
        tool.run();
        EXPECT_TRUE(tool.finished);
        EXPECT_EQ(device.image(), tool.image);
    }
}

TEST(DeviceModelTransfer, NewStartWriteRestartsTheTransfer) {
    std::mt19937 rng(3);
    DeviceModel device({});
    const Bytes first = randomImage(100, rng);
    // Only the first packet of this transfer is sent, which leaves it half done before the Tool
    // opens its own transfer with a new StartWrite.
    device.receive(buildStartWrite(packetCount(first.size())), 0us);
    device.receive(buildDataPacket(first, packetCount(first.size()), 0).view(), 1us);
    ASSERT_EQ(device.stats().packetsAccepted, 1u);
    EXPECT_EQ(device.mode(1us), Mode::Writing);

    Tool tool{device, randomImage(40, rng)};
    tool.run();
    EXPECT_TRUE(tool.finished);
    EXPECT_EQ(device.image(), tool.image);
    EXPECT_EQ(device.stats().packetsAccepted, 2u);
}

TEST(DeviceModelProbe, NormalAnswersThenRebootThenUpdate) {
    DeviceModel device(
        {.modelId = kModel, .normalAnswers = 2, .rebootDelay = 500ms, .replyDelay = 2ms});
    const auto probe = buildProbe(kModel);
    // Byte 7 is 0x65, that is 101, the version the event text shows as v1.01. Byte 8 is 0x01 here
    // and 0x02 in update mode.
    const Bytes normalReply = {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x65, 0x01, 0xF7};
    const Bytes updateReply = {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x65, 0x02, 0xF7};

    EXPECT_EQ(device.mode(0ms), Mode::Normal);
    // StartWrite is not for a device in normal mode.
    EXPECT_TRUE(device.receive(buildStartWrite(1), 0ms).empty());

    // The second normal answer uses up normalAnswers and starts the 500 ms reboot, so from 1000 ms
    // the device is rebooting until 1500 ms.
    for (auto at : {0ms, 1000ms}) {
        auto replies = device.receive(probe, at);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes, normalReply);
        EXPECT_EQ(replies[0].delay, 2ms);
    }
    EXPECT_EQ(device.lastEvent(), "probe -> normal reply v1.01, rebooting into update mode");

    struct Step {
        std::chrono::milliseconds at;
        Mode mode;
        bool answers;
    };
    // 1499 ms is the last moment of the reboot. At exactly 1000 + 500 ms the device is in update
    // mode and answers again.
    const Step steps[] = {{1000ms, Mode::Rebooting, false},
                          {1499ms, Mode::Rebooting, false},
                          {1500ms, Mode::Update, true},
                          {9000ms, Mode::Update, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at.count()) + " ms");
        EXPECT_EQ(device.mode(step.at), step.mode);
        const auto replies = device.receive(probe, step.at);
        ASSERT_EQ(replies.size(), step.answers ? 1u : 0u);
        if (step.answers) {
            EXPECT_EQ(replies[0].bytes, updateReply);
        }
    }
    // Four probes were answered, two in normal mode and two in update mode. Probes that arrive
    // while the device is rebooting are not counted.
    EXPECT_EQ(device.stats().probesAnswered, 4u);
    const auto reply = matchProbeReply(updateReply, kModel);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->mode, kModeUpdate);
}

// Switched off and on after its transfer: silent, then running the firmware
// it was written, in normal mode for good.
TEST(DeviceModelProbe, RestartsAfterACompleteTransfer) {
    const auto probe = buildProbe(kModel);
    // With 102 the restarted device reports byte 7 as 0x66. Without restartVersion it keeps its
    // own 101, which is 0x65.
    for (const std::optional<std::uint32_t> after :
         {std::optional<std::uint32_t>(102), std::optional<std::uint32_t>()}) {
        SCOPED_TRACE(after ? "with a new version" : "with its own version");
        DeviceModel device({.modelId = kModel,
                            .firmwareVersion = 101,
                            .restartAfter = 2000ms,
                            .restartVersion = after});
        std::mt19937 rng(7);
        Tool tool{device, randomImage(100, rng)};
        // Before the transfer is complete it answers as any device does.
        EXPECT_EQ(device.receive(probe, 0ms).size(), 1u);
        tool.run();
        ASSERT_TRUE(device.stats().complete);
        const Clock::TimePoint done = tool.now;
        const std::uint8_t low = after ? 0x66 : 0x65;

        // Completing the transfer starts the restartAfter period at done. The device answers
        // nothing until done + 2000 ms, then only in normal mode (byte 8 is 0x01).
        EXPECT_EQ(device.mode(done), Mode::Rebooting);
        EXPECT_TRUE(device.receive(probe, done + 1999ms).empty());
        for (const auto at : {done + 2000ms, done + 60000ms}) {
            const auto replies = device.receive(probe, at);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].bytes,
                      (Bytes{0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, low, 0x01, 0xF7}));
        }
        EXPECT_TRUE(device.receive(buildStartWrite(1), done + 60000ms).empty())
            << "a device in normal mode takes no StartWrite";
    }
}

TEST(DeviceModelProbe, WithoutNormalAnswersUpdateModeFromTheStart) {
    // normalAnswers keeps its default, and with it the device is already in update mode at time 0.
    DeviceModel device({.modelId = kModel, .firmwareVersion = 1234});
    EXPECT_EQ(device.mode(0us), Mode::Update);
    const auto replies = device.receive(buildProbe(kModel), 0us);
    ASSERT_EQ(replies.size(), 1u);
    const auto reply = matchProbeReply(replies[0].bytes, kModel);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, 1234u);
    EXPECT_EQ(reply->mode, kModeUpdate);
}

TEST(DeviceModelProbe, OtherModelAndNearProbesGetNoAnswer) {
    struct Row {
        const char* description;
        Bytes message;
    };
    // Each row differs from a valid probe (F0, five model bytes, 00, 00, F7) in one place only.
    const Row rows[] = {
        {"other model", {0xF0, 'A', 'B', 'C', 'D', 'F', 0x00, 0x00, 0xF7}},
        {"byte 7 not 00", {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x01, 0xF7}},
        {"one byte longer", {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x00, 0x00, 0xF7}},
        {"no F7", {0xF0, 'A', 'B', 'C', 'D', 'E', 0x00, 0x00, 0xF0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        DeviceModel device({.modelId = kModel, .normalAnswers = 1});
        EXPECT_TRUE(device.receive(row.message, 0us).empty());
        EXPECT_EQ(device.stats().probesAnswered, 0u);
        EXPECT_EQ(device.mode(0us), Mode::Normal)
            << "a probe not for it must not use up a normal answer";
        // An ignored message still leaves an event behind, so a device that stays silent can still
        // be diagnosed.
        EXPECT_FALSE(device.lastEvent().empty());
    }
}

TEST(DeviceModelPackets, RefusedPacketsAreAskedForAgain) {
    // 100 bytes: four packets, the last one short.
    std::mt19937 rng(11);
    const Bytes image = randomImage(100, rng);
    const std::uint32_t total = packetCount(image.size());
    ASSERT_EQ(total, 4u);
    auto packet = [&](std::uint32_t i) {
        const auto p = buildDataPacket(image, total, i);
        return Bytes(p.view().begin(), p.view().end());
    };
    // Stores the 14-bit checksum as two 7-bit bytes at offsets 1 and 2, low byte first. A row
    // spoiled elsewhere then fails for that reason alone.
    auto fixChecksum = [](Bytes& m) {
        const auto sum = packetChecksum(m);
        m[1] = sum & 0x7F;
        m[2] = (sum >> 7) & 0x7F;
    };

    struct Row {
        const char* description;
        std::function<Bytes()> make;
    };
    // Each row spoils packet 0 in one way. Every row must draw exactly one ResendNote and count as
    // one bad packet, with nothing stored.
    const Row rows[] = {
        {"checksum low byte off by one",
         [&] {
             auto m = packet(0);
             m[1] ^= 0x01;
             return m;
         }},
        {"checksum high byte off",
         [&] {
             auto m = packet(0);
             m[2] ^= 0x01;
             return m;
         }},
        {"data byte changed",
         [&] {
             auto m = packet(0);
             m[12] ^= 0x01;
             return m;
         }},
        {"out of order: packet 1 first", [&] { return packet(1); }},
        {"remaining count wrong but checksummed",
         [&] {
             // The count byte at offset 8 is changed and the checksum recomputed, so only the
             // count itself can give the packet away.
             auto m = packet(0);
             m[8] = 3;
             fixChecksum(m);
             return m;
         }},
        {"byte of 80 or more inside",
         [&] {
             auto m = packet(0);
             m[12] |= 0x80;
             return m;
         }},
        {"cut short to 11 bytes",
         [&] {
             auto m = packet(0);
             m.resize(10);
             m.push_back(0xF7);
             return m;
         }},
        {"no F7 at the end",
         [&] {
             auto m = packet(0);
             m.back() = 0x00;
             return m;
         }},
        {"43 bytes",
         [&] {
             auto m = packet(0);
             // One byte is added just before F7, which makes the packet one byte longer than a
             // built one. The recomputed checksum leaves only the length wrong.
             m.insert(m.end() - 1, 0x00);
             fixChecksum(m);
             return m;
         }},
        {"first packet carries fewer than 28 bytes",
         [&] {
             // Built as packet 0 of 4 from only 10 bytes, so a packet that is not the last arrives
             // short.
             const Bytes shortImage(image.begin(), image.begin() + 10);
             const auto p = buildDataPacket(shortImage, total, 0);
             return Bytes(p.view().begin(), p.view().end());
         }},
        {"tag bytes with nothing after them",
         [&] { return Bytes{0xF0, 0x00, 0x00, 0x51, 0x54, 0x18}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        DeviceModel device({});
        // The StartWrite must be answered with exactly one reply before any packet is judged.
        ASSERT_EQ(device.receive(buildStartWrite(total), 0us).size(), 1u);

        const auto replies = device.receive(row.make(), 1us);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(isWord(replies[0].bytes, kResendNoteWord));
        EXPECT_EQ(device.stats().badPackets, 1u);
        EXPECT_EQ(device.stats().resendsAsked, 1u);
        EXPECT_EQ(device.stats().packetsAccepted, 0u);
        EXPECT_TRUE(device.image().empty());
        EXPECT_NE(device.lastEvent().find("-> resend"), std::string::npos) << device.lastEvent();

        // The right packet is still taken afterwards.
        const auto again = device.receive(packet(0), 2us);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(isWord(again[0].bytes, kNextNoteWord));
        EXPECT_EQ(device.stats().packetsAccepted, 1u);
    }
}

TEST(DeviceModelPackets, EventsNamePacketAndOutcome) {
    const Bytes image(60, 0x11);
    DeviceModel device({});
    // 60 bytes make three packets. Events number packets from 1, so index 0 appears as "1/3".
    device.receive(buildStartWrite(3), 0us);
    auto bad = buildDataPacket(image, 3, 0);
    bad.bytes[1] ^= 1;
    device.receive(bad.view(), 0us);
    EXPECT_EQ(device.lastEvent(), "packet 1/3 bad checksum -> resend");
    device.receive(buildDataPacket(image, 3, 0).view(), 0us);
    EXPECT_EQ(device.lastEvent(), "packet 1/3 ok");
    device.receive(buildDataPacket(image, 3, 1).view(), 0us);
    device.receive(buildDataPacket(image, 3, 2).view(), 0us);
    EXPECT_EQ(device.lastEvent(), "packet 3/3 ok -> complete");
}

// Packets that arrive before a StartWrite, or after the last packet, get no reply and are not
// counted as bad.
TEST(DeviceModelPackets, PacketsOutsideATransferAreIgnored) {
    const Bytes image(10, 0x22);
    const auto packet = buildDataPacket(image, 1, 0);
    DeviceModel device({});
    EXPECT_TRUE(device.receive(packet.view(), 0us).empty()) << "no StartWrite yet";
    device.receive(buildStartWrite(1), 0us);
    ASSERT_EQ(device.receive(packet.view(), 0us).size(), 1u);
    EXPECT_TRUE(device.receive(packet.view(), 0us).empty()) << "transfer already complete";
    EXPECT_EQ(device.image(), image);
    EXPECT_EQ(device.stats().badPackets, 0u);
}

TEST(DeviceModelPackets, StartWriteForNoPacketsIsIgnored) {
    DeviceModel device({});
    // A count of 0 starts no transfer, so the device stays in the update mode it starts in.
    EXPECT_TRUE(device.receive(buildStartWrite(0), 0us).empty());
    EXPECT_EQ(device.mode(0us), Mode::Update);
}

TEST(DeviceModelFaults, SilentAfterStopsPacing) {
    for (unsigned silentAfter : {0u, 1u, 3u}) {
        SCOPED_TRACE("silentAfter " + std::to_string(silentAfter));
        DeviceModel device({.silentAfter = silentAfter});
        // 28 × 5 bytes is five full packets, more than the largest silentAfter tried, so the
        // silence always comes before the end.
        Tool tool{device, Bytes(28 * 5, 0x5A)};
        tool.run();
        EXPECT_FALSE(tool.finished);
        // The device takes silentAfter packets and answers nothing after that (not even StartWrite
        // when silentAfter is 0), so the Tool sends no more.
        EXPECT_EQ(tool.packetsSent, silentAfter);
        EXPECT_EQ(device.stats().packetsAccepted, silentAfter);
        // Whatever the tool sends now, the device stays quiet.
        const auto p = buildDataPacket(tool.image, tool.total, silentAfter);
        EXPECT_TRUE(device.receive(p.view(), tool.now).empty());
    }
}

TEST(DeviceModelFaults, GarbageNeverLooksLikeAnAnswer) {
    DeviceModel device({.modelId = kModel, .normalAnswers = 2, .replyDelay = 3ms, .garbage = true});
    const Bytes image(28 * 6, 0x33);
    const std::uint32_t total = packetCount(image.size());

    const auto probe = buildProbe(kModel);
    // The list is three probes, then StartWrite, then every packet, with a spoiled copy of the
    // last packet added below.
    std::vector<Bytes> messages(3, Bytes(probe.begin(), probe.end()));
    const auto start = buildStartWrite(total);
    messages.push_back(Bytes(start.begin(), start.end()));
    for (std::uint32_t i = 0; i < total; ++i) {
        const auto p = buildDataPacket(image, total, i);
        messages.push_back(Bytes(p.view().begin(), p.view().end()));
    }
    auto bad = messages.back();
    bad[1] ^= 1;
    // The copy with a spoiled checksum sits just before the good last packet. The device asks for
    // a resend, and the good packet then completes the image.
    messages.insert(messages.end() - 1, bad);

    std::size_t garbageSeen = 0;
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const auto replies = device.receive(messages[k], 0us);
        SCOPED_TRACE("message " + std::to_string(k) + ": " + device.lastEvent());
        // Each message draws at least two replies: one or more garbage messages, then the real
        // answer.
        ASSERT_GE(replies.size(), 2u);
        // The real answer comes last; everything before it must be passed over.
        for (std::size_t r = 0; r + 1 < replies.size(); ++r) {
            const Bytes& g = replies[r].bytes;
            EXPECT_EQ(replies[r].delay, 3ms);
            EXPECT_FALSE(isWord(g, kNextNoteWord));
            EXPECT_FALSE(isWord(g, kResendNoteWord));
            EXPECT_FALSE(matchProbeReply(g, kModel));
            ++garbageSeen;
        }
        const Bytes& real = replies.back().bytes;
        EXPECT_TRUE(isWord(real, kNextNoteWord) || isWord(real, kResendNoteWord) ||
                    matchProbeReply(real, kModel));
    }
    // There is more garbage than there are messages, so some messages must have drawn several
    // garbage replies.
    EXPECT_GE(garbageSeen, 16u) << "every kind of garbage message should have come by";
    EXPECT_EQ(device.image(), image);
}

TEST(DeviceModelFaults, AnyBytesAreSurvivedAndNeverAccepted) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::size_t> length(0, 50);
    std::uniform_int_distribution<int> pick(0, 3);
    // With no normalAnswers the device is in update mode, so after the StartWrite for 5 packets
    // every piece of junk is judged as a data packet.
    DeviceModel device({.modelId = kModel});
    device.receive(buildStartWrite(5), 0us);
    for (int round = 0; round < 5000; ++round) {
        Bytes junk = randomImage(length(rng), rng);
        // Give some of it a frame and the packet tag so it goes deeper.
        if (!junk.empty() && pick(rng) > 0) junk.front() = 0xF0;
        if (junk.size() >= 6 && pick(rng) > 0)
            std::copy(kWriteTag.begin(), kWriteTag.end(), junk.begin() + 3);
        if (!junk.empty() && pick(rng) > 0) junk.back() = 0xF7;
        // Only a ResendNote or a probe reply may come back. Together with packetsAccepted staying
        // 0, this shows no junk passes as a packet.
        for (auto& reply : device.receive(junk, 0us))
            EXPECT_TRUE(isWord(reply.bytes, kResendNoteWord) ||
                        matchProbeReply(reply.bytes, kModel));
        EXPECT_FALSE(device.lastEvent().empty());
    }
    EXPECT_EQ(device.stats().packetsAccepted, 0u);
    // 5001 is the 5000 junk messages plus the StartWrite. received() keeps only the last
    // kKeptMessages of them.
    EXPECT_EQ(device.receivedCount(), 5001u);
    EXPECT_EQ(device.received().size(), DeviceModel::kKeptMessages) << "only the last are kept";
}

TEST(DeviceModelUnpack, Decoding) {
    struct Row {
        const char* description;
        Bytes data;
        std::optional<Bytes> image;
    };
    // A group is a top-bits byte followed by up to 7 data bytes. Bit 6 of the top-bits byte sets
    // the top bit of the first data byte, and bit 0 that of the seventh. In the third row, 0x52
    // sets bits 6, 4 and 1, so 00, 7F and 10 become 80, FF and 90. In the next group, 0x40 turns
    // 25 into A5.
    const Row rows[] = {
        {"nothing", {}, Bytes{}},
        {"one byte, top bit set", {0x40, 0x43}, Bytes{0xC3}},
        {"full group and a short one",
         {0x52, 0x00, 0x01, 0x7F, 0x7F, 0x10, 0x10, 0x22, 0x40, 0x25, 0x5A},
         Bytes{0x80, 0x01, 0xFF, 0x7F, 0x10, 0x90, 0x22, 0xA5, 0x5A}},
        {"top-bits byte alone", {0x00}, std::nullopt},
        {"full group then top-bits byte alone", {0x00, 1, 2, 3, 4, 5, 6, 7, 0x00}, std::nullopt},
        {"bit for a missing byte", {0x20, 0x43}, std::nullopt},
        {"byte of 80 or more", {0x00, 0x83}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        // nullopt marks data that cannot be an image: a top-bits byte with no data after it, a bit
        // for a byte that is not there, or a byte of 80 or more.
        EXPECT_EQ(DeviceModel::unpack(row.data), row.image);
    }
}

}  // namespace
}  // namespace vantrel
