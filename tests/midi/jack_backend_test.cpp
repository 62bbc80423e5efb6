// The JACK backend against a private server: one server per test suite is
// what makes these affordable, so the cases share this file and its fixture.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "midi/jack/jack_backend.h"
#include "midi/jack/jack_client.h"
#include "midi/jack/jack_virtual_device.h"
#include "midi/jack/midi_ring.h"
#include "tests/support/jack_server.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PrivateJackServer;

// How long a message may take through the JACK server before the test gives up.
constexpr std::chrono::seconds kDeliveryTimeout{5};
// A DataPacket: 10 bytes of frame around 32 data bytes.
constexpr std::size_t kDataPacketBytes = 42;
constexpr int kLoopRounds = 50;
// Opens and closes of one device's ports before it goes away.
constexpr int kReopenRounds = 3;
// What a sanitizer and a busy machine may add to a bounded wait. Generous:
// the bound tells a wait that ends from one that hangs, not a speed.
constexpr std::chrono::seconds kWaitSlack{10};
// How often the device speaks while the tool opens and closes around it.
constexpr std::chrono::milliseconds kChatterPause{1};

const Bytes kProbe = {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x00, 0xF7};
const Bytes kNextNote = {0x90, 0x51, 0x54};
const Bytes kResendNote = {0x90, 0x61, 0x00};

// A SysEx of `size` bytes that says which of a series it is.
Bytes numberedSysEx(std::size_t size, unsigned index) {
    Bytes bytes(size, 0x35);
    bytes.front() = 0xF0;
    bytes[1] = 0x7D;
    bytes[2] = static_cast<std::uint8_t>((index >> 7) & 0x7F);
    bytes[3] = static_cast<std::uint8_t>(index & 0x7F);
    bytes.back() = 0xF7;
    return bytes;
}

struct Heard {
    unsigned number = 0;
    Bytes bytes;
};

// Messages that arrive on another thread, waited for with a bound.
class Inbox {
public:
    void put(unsigned number, std::span<const std::uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back({number, Bytes(bytes.begin(), bytes.end())});
        }
        arrived_.notify_all();
    }
    void put(std::span<const std::uint8_t> bytes) { put(0, bytes); }

    // The next message not yet taken, or nothing after the time-out.
    std::optional<Heard> next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kDeliveryTimeout,
                               [this] { return taken_ < messages_.size(); }))
            return std::nullopt;
        return messages_[taken_++];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::optional<Bytes> nextBytes() {
        auto heard = next();
        if (!heard) return std::nullopt;
        return heard->bytes;
    }

    // Waits until `count` messages have come in all, and returns them all.
    std::vector<Heard> awaitTotal(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kDeliveryTimeout, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Heard> messages_;
    std::size_t taken_ = 0;
};

std::optional<unsigned> indexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<unsigned>(it - names.begin());
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A device that keeps sending one message, at a steady pace, until the
// helper goes.
class Chatter {
public:
    Chatter(MidiVirtualDevice& device, Bytes message)
        : thread_([this, &device, message = std::move(message)] {
              std::unique_lock lock(mutex_);
              while (!changed_.wait_for(lock, kChatterPause, [this] { return stop_; })) {
                  lock.unlock();
                  device.send(message);
                  lock.lock();
                  ++sent_;
                  changed_.notify_all();
              }
          }) {}
    ~Chatter() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Waits until `more` messages have gone out from now on.
    void awaitMore(std::size_t more) {
        std::unique_lock lock(mutex_);
        const std::size_t target = sent_ + more;
        changed_.wait_for(lock, kDeliveryTimeout, [&] { return sent_ >= target; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::size_t sent_ = 0;
    std::thread thread_;  // last: uses the members above
};

// A simulated device, and the backend's numbers for its ports.
struct Wired {
    Inbox heard;  // what the device received
    std::unique_ptr<JackVirtualDevice> device;
    unsigned input = 0;   // the backend's input where the device answers
    unsigned output = 0;  // the backend's output the device listens to
};

std::unique_ptr<Wired> wire(JackBackend& backend, const std::string& name = "vantrel-sim") {
    auto w = std::make_unique<Wired>();
    w->device = std::make_unique<JackVirtualDevice>(
        name, [inbox = &w->heard](auto bytes) { inbox->put(bytes); });
    backend.refresh();
    const auto in = indexOf(backend.inputNames(), w->device->outputPortName());
    const auto out = indexOf(backend.outputNames(), w->device->inputPortName());
    if (!in || !out) return nullptr;
    w->input = *in;
    w->output = *out;
    return w;
}

// Every port on the server, full names, as a client of the test's own sees them.
std::vector<std::string> allPorts() {
    std::vector<std::string> names;
    jack_status_t status{};
    jack_client_t* lister = jack_client_open("vantrel-test-lister", JackNoStartServer, &status);
    if (!lister) return names;
    if (const char** ports = jack_get_ports(lister, nullptr, nullptr, 0)) {
        for (const char** p = ports; *p; ++p) names.emplace_back(*p);
        jack_free(ports);
    }
    jack_client_close(lister);
    return names;
}

// Clients that own ports on the server, by name.
std::set<std::string> clientsWithPorts() {
    std::set<std::string> clients;
    for (const auto& port : allPorts()) clients.insert(port.substr(0, port.find(':')));
    return clients;
}

// The short names of the named client's ports.
std::vector<std::string> portsOf(const std::string& client) {
    std::vector<std::string> names;
    for (const auto& port : allPorts()) {
        if (port.rfind(client + ":", 0) == 0) names.push_back(port.substr(client.size() + 1));
    }
    return names;
}

// Breaks a connection as another program would (a patchbay, the user).
bool disconnectAsAnotherProgram(const std::string& source, const std::string& destination) {
    jack_status_t status{};
    jack_client_t* cutter = jack_client_open("vantrel-test-cutter", JackNoStartServer, &status);
    if (!cutter) return false;
    const bool done = jack_disconnect(cutter, source.c_str(), destination.c_str()) == 0;
    jack_client_close(cutter);
    return done;
}

// Calls of a loss notifier, on whatever thread makes them.
class Notices {
public:
    std::function<void()> notifier() {
        return [this] {
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            arrived_.notify_all();
        };
    }
    // Waits, bounded, until `holds()`, looking again after each notice;
    // whether it held in the end.
    bool awaitThat(const std::function<bool()>& holds) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kDeliveryTimeout, holds);
    }
    unsigned count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    unsigned count_ = 0;
};

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

// --- The ring between JACK's process thread and ours: no server needed. ---

TEST(MidiRing, KeepsWholeMessagesInOrderAcrossTheWrap) {
    MidiRing ring(64);
    std::vector<Bytes> queued;
    Bytes out(ring.maxMessage());
    unsigned popped = 0;
    auto popOne = [&] {
        const auto header = ring.front();
        ASSERT_TRUE(header);
        ring.popInto(out.data());
        EXPECT_EQ(header->tag, popped);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + header->size), queued[popped]);
        ++popped;
    };
    // Sizes that do not divide the ring, so messages and headers straddle
    // its end again and again.
    for (unsigned k = 0; k < 300; ++k) {
        queued.push_back(numberedSysEx(5 + k % 17, k));
        while (!ring.push(k, queued.back())) popOne();
    }
    while (popped < queued.size()) popOne();
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.front());
}

TEST(MidiRing, RefusesWhatDoesNotFitAndQueuesNothingOfIt) {
    MidiRing ring(64);  // 63 bytes usable; each message costs 8 bytes of header
    const std::size_t header = sizeof(MidiRing::Header);
    ASSERT_EQ(ring.maxMessage(), 63 - header);
    EXPECT_FALSE(ring.push(0, Bytes(ring.maxMessage() + 1, 0x01))) << "longer than the ring";

    const Bytes ten(10, 0x0A);
    for (std::uint32_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(ring.push(tag, ten));
    // 54 bytes used, 9 free.
    EXPECT_FALSE(ring.push(4, Bytes(2, 0x02))) << "needs 10 bytes";
    EXPECT_TRUE(ring.push(5, Bytes(1, 0x01))) << "needs exactly the 9 left";

    Bytes out(ring.maxMessage());
    std::vector<std::uint32_t> tags;
    while (const auto h = ring.front()) {
        tags.push_back(h->tag);
        ring.popInto(out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + h->size), h->tag == 5 ? Bytes{0x01} : ten);
    }
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 2, 3, 5}));
    EXPECT_TRUE(ring.empty());
    EXPECT_TRUE(ring.push(6, Bytes(ring.maxMessage(), 0x06))) << "the empty ring takes the largest";
}

// --- On a private JACK server. ---

class JackBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<PrivateJackServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_->running())
            FAIL() << "private JACK server did not start: " << server_->error();
    }

    static inline std::unique_ptr<PrivateJackServer> server_;
};

TEST_F(JackBackendTest, ListsOtherClientsPortsNeverItsOwn) {
    Inbox ignored;  // outlives the backends that feed it
    // Asked for the same name, the second gets another from the server: each
    // must still see the other's ports and never its own.
    JackBackend first("vantrel-same");
    JackBackend second("vantrel-same");
    ASSERT_EQ(first.name(), "jack");
    ASSERT_NE(first.clientName(), second.clientName());
    auto wired = wire(first);
    ASSERT_TRUE(wired) << "the device's ports are not listed";
    EXPECT_EQ(wired->device->apiName(), "jack");
    EXPECT_EQ(wired->device->inputPortName(), "vantrel-sim:in");
    EXPECT_EQ(wired->device->outputPortName(), "vantrel-sim:out");

    for (JackBackend* backend : {&first, &second}) {
        backend->refresh();
        const auto inputs = backend->inputNames();
        ASSERT_TRUE(indexOf(inputs, wired->device->outputPortName()));
        ASSERT_TRUE(backend->openInput(*indexOf(inputs, wired->device->outputPortName()),
                                       [&](unsigned n, auto b) { ignored.put(n, b); }));
        ASSERT_TRUE(
            backend->openOutput(*indexOf(backend->outputNames(), wired->device->inputPortName())));
    }
    for (JackBackend* backend : {&first, &second}) {
        const JackBackend* other = backend == &first ? &second : &first;
        backend->refresh();
        SCOPED_TRACE(backend->clientName());
        for (const auto& list : {backend->inputNames(), backend->outputNames()}) {
            for (const auto& name : list)
                EXPECT_NE(name.rfind(backend->clientName() + ":", 0), 0u) << "own port: " << name;
        }
        EXPECT_TRUE(indexOf(backend->inputNames(), other->clientName() + ":out"));
        EXPECT_TRUE(indexOf(backend->outputNames(), other->clientName() + ":in 0"));
    }
}

TEST_F(JackBackendTest, CarriesSysExAndNotesExactlyBothWaysOnTheRightInput) {
    Inbox toolHeard;
    JackBackend backend;
    auto a = wire(backend, "vantrel-sim-a");
    auto b = wire(backend, "vantrel-sim-b");
    ASSERT_TRUE(a && b);
    for (Wired* w : {a.get(), b.get()})
        ASSERT_TRUE(backend.openInput(w->input, [&](unsigned n, auto bytes) {
            toolHeard.put(n, bytes);
        })) << backend.lastError();
    ASSERT_TRUE(backend.openOutput(a->output)) << backend.lastError();

    const struct {
        const char* what;
        Bytes bytes;
    } rows[] = {
        {"10-byte SysEx", {0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00, 0x65, 0x02, 0xF7}},
        {"256-byte SysEx in one delivery", numberedSysEx(256, 7)},
        {"ResendNote (velocity 0 stays a Note On)", kResendNote},
        {"NextNote", kNextNote},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(backend.send(row.bytes)) << backend.lastError();
        EXPECT_EQ(a->heard.nextBytes(), row.bytes) << "tool to device";
        for (Wired* w : {a.get(), b.get()}) {
            ASSERT_TRUE(w->device->send(row.bytes));
            const auto heard = toolHeard.next();
            ASSERT_TRUE(heard) << "device to tool";
            EXPECT_EQ(heard->bytes, row.bytes);
            EXPECT_EQ(heard->number, w->input);
        }
    }
    EXPECT_EQ(b->heard.size(), 0u) << "heard by a device the output does not go to";
    EXPECT_EQ(backend.droppedMessages(), 0u);
}

TEST_F(JackBackendTest, NumbersKeepToTheirPortsWhenAnEarlierOneVanishes) {
    Inbox toolHeard;
    JackBackend backend;
    EXPECT_FALSE(backend.send(kProbe)) << "sent with no output open";
    EXPECT_TRUE(contains(backend.lastError(), "no MIDI output is open")) << backend.lastError();

    auto first = wire(backend, "vantrel-sim-a");
    auto second = wire(backend, "vantrel-sim-b");
    ASSERT_TRUE(first && second);
    backend.refresh();
    auto numbers = [&](const Wired& w) {
        return std::make_pair(*indexOf(backend.inputNames(), w.device->outputPortName()),
                              *indexOf(backend.outputNames(), w.device->inputPortName()));
    };
    // The one listed first goes away, so positions after it would shift.
    if (numbers(*first).first > numbers(*second).first) std::swap(first, second);
    const auto [goneIn, goneOut] = numbers(*first);
    const auto [keptIn, keptOut] = numbers(*second);
    const std::string goneName = first->device->outputPortName();
    first->device.reset();

    EXPECT_FALSE(backend.openInput(goneIn, [](unsigned, auto) {}));
    EXPECT_TRUE(contains(backend.lastError(), "'" + goneName + "' has gone"))
        << backend.lastError();
    EXPECT_FALSE(backend.openOutput(goneOut));
    EXPECT_TRUE(contains(backend.lastError(), "has gone")) << backend.lastError();
    EXPECT_FALSE(backend.send(kProbe)) << "sent with no output open";

    ASSERT_TRUE(backend.openInput(keptIn, [&](unsigned n, auto b) { toolHeard.put(n, b); }));
    ASSERT_TRUE(backend.openOutput(keptOut));
    ASSERT_TRUE(backend.send(kProbe)) << backend.lastError();
    EXPECT_EQ(second->heard.nextBytes(), kProbe);
    ASSERT_TRUE(second->device->send(kNextNote));
    const auto heard = toolHeard.next();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->bytes, kNextNote);
    EXPECT_EQ(heard->number, keptIn);

    // The port at the other end of the open output goes too.
    const std::string keptName = second->device->inputPortName();
    second->device.reset();
    EXPECT_FALSE(backend.send(kProbe));
    EXPECT_TRUE(contains(backend.lastError(), "'" + keptName + "' has gone"))
        << backend.lastError();

    EXPECT_FALSE(backend.openInput(1000, [](unsigned, auto) {}));
    EXPECT_FALSE(backend.lastError().empty());
}

TEST_F(JackBackendTest, AClosedInputHearsNothingMoreAndAReopenedOneOnlyWhatCameAfter) {
    JackBackend backend;
    auto wired = wire(backend);
    ASSERT_TRUE(wired);
    std::atomic<bool> closed{false};
    std::atomic<int> heardAfterClose{0};
    Inbox before;
    ASSERT_TRUE(backend.openInput(wired->input, [&](unsigned n, auto bytes) {
        if (closed) ++heardAfterClose;
        before.put(n, bytes);
    }));
    ASSERT_TRUE(wired->device->send(kNextNote));
    ASSERT_EQ(before.nextBytes(), kNextNote);

    // The device keeps talking while the input closes and after.
    {
        Chatter chatter(*wired->device, kResendNote);
        before.awaitTotal(20);
        backend.closeInput(wired->input);
        closed = true;
        chatter.awaitMore(20);
    }

    // Whatever was still on its way for the closed input must not reach the
    // new handler, which takes over the same port of ours: the device's
    // messages arrive in order, so the marker comes after all of them.
    Inbox after;
    ASSERT_TRUE(backend.openInput(wired->input, [&](unsigned n, auto b) { after.put(n, b); }));
    ASSERT_TRUE(wired->device->send(kProbe));
    EXPECT_EQ(after.nextBytes(), kProbe);
    EXPECT_EQ(heardAfterClose.load(), 0);
    backend.closeInput(wired->input);
}

TEST_F(JackBackendTest, OneClientHoldsAllOfABackendsPorts) {
    const auto clientsBefore = clientsWithPorts();
    JackBackend backend("vantrel-one");
    auto a = wire(backend, "vantrel-sim-a");
    auto b = wire(backend, "vantrel-sim-b");
    ASSERT_TRUE(a && b);

    // Several rounds, so ports are reused rather than piled up.
    for (int round = 0; round < 3; ++round) {
        for (Wired* w : {a.get(), b.get()}) {
            ASSERT_TRUE(backend.openInput(w->input, [](unsigned, auto) {}));
            ASSERT_TRUE(backend.openOutput(w->output));
        }
        for (Wired* w : {a.get(), b.get()}) backend.closeInput(w->input);
    }
    ASSERT_TRUE(backend.openInput(a->input, [](unsigned, auto) {}));

    std::set<std::string> added;
    const auto clientsAfter = clientsWithPorts();
    std::set_difference(clientsAfter.begin(), clientsAfter.end(), clientsBefore.begin(),
                        clientsBefore.end(), std::inserter(added, added.begin()));
    EXPECT_EQ(added,
              (std::set<std::string>{backend.clientName(), "vantrel-sim-a", "vantrel-sim-b"}));
    auto ports = portsOf(backend.clientName());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"in 0", "in 1", "out"}));
    backend.closeInput(a->input);
}

TEST_F(JackBackendTest, SiblingsShareTheClientEachWithItsOwnOutputAndInputs) {
    const auto clientsBefore = clientsWithPorts();
    JackBackend backend("vantrel-shared");
    const std::unique_ptr<MidiBackend> sibling = backend.openSibling();
    ASSERT_TRUE(sibling);
    auto a = wire(backend, "vantrel-sim-a");
    ASSERT_TRUE(a);
    auto b = wire(backend, "vantrel-sim-b");
    ASSERT_TRUE(b);
    sibling->refresh();

    Inbox first;
    Inbox second;
    ASSERT_TRUE(
        backend.openInput(a->input, [&first](unsigned n, auto bytes) { first.put(n, bytes); }));
    ASSERT_TRUE(backend.openOutput(a->output));
    ASSERT_TRUE(
        sibling->openInput(b->input, [&second](unsigned n, auto bytes) { second.put(n, bytes); }));
    ASSERT_TRUE(sibling->openOutput(b->output));

    // Each carries to its own device and hears only its own.
    ASSERT_TRUE(backend.send(numberedSysEx(12, 1)));
    ASSERT_TRUE(sibling->send(numberedSysEx(12, 2)));
    EXPECT_EQ(a->heard.nextBytes(), numberedSysEx(12, 1));
    EXPECT_EQ(b->heard.nextBytes(), numberedSysEx(12, 2));
    ASSERT_TRUE(a->device->send(kNextNote));
    ASSERT_TRUE(b->device->send(kResendNote));
    const auto heardFirst = first.next();
    const auto heardSecond = second.next();
    ASSERT_TRUE(heardFirst && heardSecond);
    EXPECT_EQ(heardFirst->bytes, kNextNote);
    EXPECT_EQ(heardSecond->bytes, kResendNote);

    std::set<std::string> added;
    const auto clientsAfter = clientsWithPorts();
    std::set_difference(clientsAfter.begin(), clientsAfter.end(), clientsBefore.begin(),
                        clientsBefore.end(), std::inserter(added, added.begin()));
    EXPECT_EQ(added,
              (std::set<std::string>{backend.clientName(), "vantrel-sim-a", "vantrel-sim-b"}));
    auto ports = portsOf(backend.clientName());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"in 0", "in 1", "out", "out 2"}));

    // The loss of one device's port is that backend's alone.
    Notices ownNotices;
    sibling->setLossNotifier(ownNotices.notifier());
    b.reset();
    EXPECT_TRUE(ownNotices.awaitThat([&] { return sibling->outputGone(); }));
    EXPECT_FALSE(backend.outputGone());
    EXPECT_FALSE(backend.inputGone(a->input));
    ASSERT_TRUE(a->device->send(kNextNote));
    const auto still = first.next();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->bytes, kNextNote);
    sibling->setLossNotifier({});
    backend.closeInput(a->input);
}

TEST_F(JackBackendTest, SimulatedDevicesOnOneClientEachHearOnlyTheirOwn) {
    Inbox first;
    Inbox second;
    JackVirtualDevice device("vantrel-sims", [&first](auto bytes) { first.put(bytes); });
    const auto sibling = device.openSibling("two", [&second](auto bytes) { second.put(bytes); });
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->inputPortName(), "vantrel-sims:two in");
    auto ports = portsOf("vantrel-sims");
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"in", "out", "two in", "two out"}));

    JackBackend backend;
    backend.refresh();
    Inbox heard;
    const std::vector<const MidiVirtualDevice*> both{&device, sibling.get()};
    for (const MidiVirtualDevice* d : both) {
        const auto in = indexOf(backend.inputNames(), d->outputPortName());
        ASSERT_TRUE(in);
        ASSERT_TRUE(
            backend.openInput(*in, [&heard](unsigned n, auto bytes) { heard.put(n, bytes); }));
    }
    const auto toSecond = indexOf(backend.outputNames(), sibling->inputPortName());
    ASSERT_TRUE(toSecond);
    ASSERT_TRUE(backend.openOutput(*toSecond));
    ASSERT_TRUE(backend.send(numberedSysEx(12, 4)));
    EXPECT_EQ(second.nextBytes(), numberedSysEx(12, 4));
    EXPECT_EQ(first.size(), 0u);
    ASSERT_TRUE(sibling->send(kNextNote));
    const auto note = heard.next();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->number, *indexOf(backend.inputNames(), sibling->outputPortName()));
    EXPECT_EQ(note->bytes, kNextNote);
    backend.closeOutput();
    for (unsigned n = 0; n < backend.inputNames().size(); ++n) backend.closeInput(n);
}

// The reply to a request leaves from the process callback in the cycle the
// request arrives in: the device hears it, the reply's report comes just
// before the request, and the arming is spent.
TEST_F(JackBackendTest, AnArmedReplyAnswersItsRequestOnceAndSaysSoFirst) {
    JackBackend backend;
    auto w = wire(backend);
    ASSERT_TRUE(w);
    // Reports and requests, in the order the handlers heard them.
    Inbox events;
    ASSERT_TRUE(
        backend.openInput(w->input, [&events](unsigned, auto bytes) { events.put(0, bytes); }));
    ASSERT_TRUE(backend.openOutput(w->output));

    const Bytes packet = numberedSysEx(kDataPacketBytes, 7);
    const Bytes again = numberedSysEx(kDataPacketBytes, 6);
    const MidiBackend::ArmedCase cases[] = {{kNextNote, packet}, {kResendNote, again}};
    auto report = [&events](std::size_t which, std::span<const std::uint8_t> sent) {
        Bytes tagged{0xAA, static_cast<std::uint8_t>(which)};
        tagged.insert(tagged.end(), sent.begin(), sent.end());
        events.put(1, tagged);
    };
    ASSERT_TRUE(backend.armReply(w->input, cases, report));
    EXPECT_FALSE(backend.armReply(w->input + 1000, cases, report)) << "an input not open";
    ASSERT_TRUE(backend.armReply(w->input, cases, report));

    // Not a trigger: nothing goes out.
    ASSERT_TRUE(w->device->send(kProbe));
    const auto probe = events.next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->bytes, kProbe);
    ASSERT_TRUE(w->device->send(kNextNote));
    EXPECT_EQ(w->heard.nextBytes(), packet);
    const auto reported = events.next();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->number, 1u);
    Bytes expected{0xAA, 0};
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(reported->bytes, expected);
    const auto request = events.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bytes, kNextNote);
    EXPECT_EQ(backend.disarmReply(), std::optional<std::size_t>(0));
    EXPECT_EQ(backend.disarmReply(), std::nullopt) << "taken back once";

    // Spent: a second request is only heard, and what the caller sends
    // next is the next thing the device hears.
    ASSERT_TRUE(backend.armReply(w->input, cases, report));
    EXPECT_EQ(backend.disarmReply(), std::nullopt) << "taken back before any request";
    ASSERT_TRUE(w->device->send(kResendNote));
    const auto unanswered = events.next();
    ASSERT_TRUE(unanswered);
    EXPECT_EQ(unanswered->number, 0u);
    EXPECT_EQ(unanswered->bytes, kResendNote);
    ASSERT_TRUE(backend.send(numberedSysEx(12, 3)));
    EXPECT_EQ(w->heard.nextBytes(), numberedSysEx(12, 3));

    // The resend case, then closing the output takes an arming back.
    ASSERT_TRUE(backend.armReply(w->input, cases, report));
    ASSERT_TRUE(w->device->send(kResendNote));
    EXPECT_EQ(w->heard.nextBytes(), again);
    EXPECT_EQ(backend.disarmReply(), std::optional<std::size_t>(1));
    ASSERT_TRUE(backend.armReply(w->input, cases, report));
    backend.closeOutput();
    EXPECT_EQ(backend.disarmReply(), std::nullopt);
    backend.closeInput(w->input);
}

TEST_F(JackBackendTest, RoundTripLatencyIsThreePeriods) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("vantrel-test-period", JackNoStartServer, &status);
    ASSERT_TRUE(probe);
    const std::uint64_t frames = jack_get_buffer_size(probe);
    const std::uint64_t rate = jack_get_sample_rate(probe);
    jack_client_close(probe);
    ASSERT_GT(rate, 0u);

    JackBackend backend;
    EXPECT_EQ(backend.roundTripLatency(), std::chrono::microseconds(3 * frames * 1'000'000 / rate));
    EXPECT_GT(backend.roundTripLatency().count(), 0);
}

TEST_F(JackBackendTest, BurstsArriveWholeAndInOrder) {
    const struct {
        const char* what;
        unsigned count;
        std::size_t size;
    } rows[] = {
        {"DataPackets back to back", 500, kDataPacketBytes},
        // More than the output queue holds, and more than a cycle carries.
        {"long SysEx beyond the queue's room", 200, 1024},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Inbox toolHeard;
        JackBackend backend;
        auto wired = wire(backend);
        ASSERT_TRUE(wired);
        ASSERT_TRUE(
            backend.openInput(wired->input, [&](unsigned n, auto b) { toolHeard.put(n, b); }));
        ASSERT_TRUE(backend.openOutput(wired->output));

        std::vector<Bytes> burst;
        for (unsigned k = 0; k < row.count; ++k) burst.push_back(numberedSysEx(row.size, k));
        for (const auto& message : burst) ASSERT_TRUE(backend.send(message)) << backend.lastError();
        for (const auto& message : burst) ASSERT_TRUE(wired->device->send(message));

        const auto toDevice = wired->heard.awaitTotal(burst.size());
        const auto toTool = toolHeard.awaitTotal(burst.size());
        ASSERT_EQ(toDevice.size(), burst.size()) << "tool to device";
        ASSERT_EQ(toTool.size(), burst.size()) << "device to tool";
        for (std::size_t k = 0; k < burst.size(); ++k) {
            ASSERT_EQ(toDevice[k].bytes, burst[k]) << "tool to device, message " << k;
            ASSERT_EQ(toTool[k].bytes, burst[k]) << "device to tool, message " << k;
        }
        EXPECT_EQ(backend.droppedMessages(), 0u);
        backend.closeInput(wired->input);
    }
}

TEST_F(JackBackendTest, OpeningAndClosingInALoopWhileTheDeviceSends) {
    auto device = std::make_unique<Wired>();
    device->device = std::make_unique<JackVirtualDevice>(
        "vantrel-sim", [inbox = &device->heard](auto bytes) { inbox->put(bytes); });

    auto chatter = std::make_unique<Chatter>(*device->device, kNextNote);

    // Every round takes a whole client down, ports and all, while the graph
    // keeps changing around it.
    std::atomic<int> notes{0};
    for (int round = 0; round < kLoopRounds; ++round) {
        SCOPED_TRACE(round);
        JackBackend backend;
        backend.refresh();
        const auto in = indexOf(backend.inputNames(), device->device->outputPortName());
        const auto out = indexOf(backend.outputNames(), device->device->inputPortName());
        ASSERT_TRUE(in && out);
        ASSERT_TRUE(backend.openInput(*in, [&](unsigned, auto) { ++notes; }));
        ASSERT_TRUE(backend.openOutput(*out));
        ASSERT_TRUE(backend.send(kProbe));
        backend.closeOutput();
        EXPECT_EQ(device->heard.nextBytes(), kProbe);
        if (round % 2 == 0) backend.closeInput(*in);  // the others go with the backend
    }
    chatter.reset();
    EXPECT_GT(notes.load(), 0);
}

TEST_F(JackBackendTest, RefusesAMessageLongerThanJackCarries) {
    JackBackend backend;
    auto wired = wire(backend);
    ASSERT_TRUE(wired);
    ASSERT_TRUE(backend.openOutput(wired->output));
    EXPECT_FALSE(backend.send(numberedSysEx(70 * 1024, 1)));
    EXPECT_TRUE(contains(backend.lastError(), "longer than")) << backend.lastError();
    EXPECT_FALSE(backend.send({})) << "an empty message";
    // The refusals leave the queue as it was.
    ASSERT_TRUE(backend.send(kProbe)) << backend.lastError();
    EXPECT_EQ(wired->heard.nextBytes(), kProbe);
}

TEST_F(JackBackendTest, WithNoServerTheReasonIsSaid) {
    const std::string server = server_->name();
    setenv("JACK_DEFAULT_SERVER", "vantrel-test-absent", 1);
    std::string backendError, deviceError;
    try {
        JackBackend backend;
    } catch (const std::runtime_error& e) {
        backendError = e.what();
    }
    try {
        JackVirtualDevice device("vantrel-sim", [](auto) {});
    } catch (const std::runtime_error& e) {
        deviceError = e.what();
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    EXPECT_EQ(backendError, "no JACK server running");
    EXPECT_TRUE(contains(deviceError, "vantrel-sim")) << deviceError;
    EXPECT_TRUE(contains(deviceError, "no JACK server running")) << deviceError;
}

TEST_F(JackBackendTest, APeerThatGoesAwayIsSaidAtOnceAndOnlyForItsOwnSession) {
    enum class Cut { DeviceCloses, InputDisconnected, OutputDisconnected };
    const struct {
        const char* what;
        Cut cut;
        bool inputGone;
        bool outputGone;
    } rows[] = {
        {"the device's client closes, its ports with it", Cut::DeviceCloses, true, true},
        {"another program disconnects the device's output from our input", Cut::InputDisconnected,
         true, false},
        {"another program disconnects our output from the device's input", Cut::OutputDisconnected,
         false, true},
    };
    const auto ignore = [](unsigned, std::span<const std::uint8_t>) {};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Notices notices;
        JackBackend backend;
        auto target = wire(backend, "vantrel-sim-a");
        auto bystander = wire(backend, "vantrel-sim-b");
        ASSERT_TRUE(target && bystander);
        backend.setLossNotifier(notices.notifier());

        // Closed and opened again: the news of each connection just broken
        // must not count against the one that follows it.
        for (int round = 0; round < kReopenRounds; ++round) {
            if (round > 0) {
                backend.closeInput(target->input);
                backend.closeOutput();
            }
            ASSERT_TRUE(backend.openInput(target->input, ignore)) << backend.lastError();
            ASSERT_TRUE(backend.openOutput(target->output)) << backend.lastError();
            EXPECT_FALSE(backend.inputGone(target->input)) << "round " << round;
            EXPECT_FALSE(backend.outputGone()) << "round " << round;
        }
        ASSERT_TRUE(backend.openInput(bystander->input, ignore));
        // The target's input is our first port of the kind.
        const std::string ourInput = backend.clientName() + ":in 0";

        switch (row.cut) {
            case Cut::DeviceCloses:
                target->device.reset();
                break;
            case Cut::InputDisconnected:
                ASSERT_TRUE(disconnectAsAnotherProgram(target->device->outputPortName(), ourInput));
                break;
            case Cut::OutputDisconnected:
                ASSERT_TRUE(disconnectAsAnotherProgram(backend.clientName() + ":out",
                                                       target->device->inputPortName()));
                break;
        }
        EXPECT_TRUE(notices.awaitThat([&] {
            return backend.inputGone(target->input) == row.inputGone &&
                   backend.outputGone() == row.outputGone;
        })) << "no notice that says what went";
        EXPECT_EQ(backend.inputGone(target->input), row.inputGone);
        EXPECT_EQ(backend.outputGone(), row.outputGone);
        EXPECT_FALSE(backend.inputGone(bystander->input)) << "the bystander's input";
        EXPECT_EQ(backend.stoppedReason(), "");

        if (row.cut == Cut::DeviceCloses) continue;
        // Opened again, the ports start afresh and carry messages.
        backend.closeInput(target->input);
        ASSERT_TRUE(backend.openInput(target->input, ignore));
        ASSERT_TRUE(backend.openOutput(target->output));
        EXPECT_FALSE(backend.inputGone(target->input));
        EXPECT_FALSE(backend.outputGone());
        ASSERT_TRUE(backend.send(kProbe)) << backend.lastError();
        EXPECT_EQ(target->heard.nextBytes(), kProbe);
    }
}

// --- Servers that stop under the backend: each case starts its own. These
// never skip: without a server they prove nothing. ---

TEST(JackServerLoss, AServerThatStopsIsSaidAtOnceAndEverythingClosesWithoutIt) {
    const struct {
        const char* what;
        int signal;
    } rows[] = {
        {"shut down in order (SIGTERM)", SIGTERM},
        {"killed (SIGKILL)", SIGKILL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto server = std::make_unique<PrivateJackServer>();
        ASSERT_TRUE(server->running()) << "no private JACK server: " << server->error();
        Notices backendNotices;
        Notices deviceNotices;
        auto backend = std::make_unique<JackBackend>();
        auto wired = wire(*backend);
        ASSERT_TRUE(wired);
        backend->setLossNotifier(backendNotices.notifier());
        wired->device->setStopNotifier(deviceNotices.notifier());
        ASSERT_TRUE(backend->openInput(wired->input, [](unsigned, auto) {}));
        ASSERT_TRUE(backend->openOutput(wired->output));
        ASSERT_EQ(backend->stoppedReason(), "");

        server->kill(row.signal);
        EXPECT_TRUE(backendNotices.awaitThat([&] { return !backend->stoppedReason().empty(); }));
        EXPECT_TRUE(
            deviceNotices.awaitThat([&] { return !wired->device->stoppedReason().empty(); }));
        EXPECT_EQ(backend->stoppedReason().rfind("the JACK server stopped", 0), 0u)
            << backend->stoppedReason();
        EXPECT_EQ(wired->device->stoppedReason().rfind("the JACK server stopped", 0), 0u)
            << wired->device->stoppedReason();
        EXPECT_FALSE(backend->send(kProbe));
        EXPECT_TRUE(contains(backend->lastError(), "the JACK server stopped"))
            << backend->lastError();
        EXPECT_FALSE(wired->device->send(kNextNote));

        // libjack would close and delete the lost clients if another were made.
        std::string refusal;
        try {
            JackBackend another;
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
        EXPECT_TRUE(contains(refusal, "lost its server")) << refusal;

        // Nothing waits for a server that is gone.
        const auto start = std::chrono::steady_clock::now();
        backend->closeInput(wired->input);
        backend->closeOutput();
        backend.reset();
        wired->device.reset();
        EXPECT_LT(since(start), JackClient::kCloseWait);
        EXPECT_EQ(JackClient::pendingCloses(), 0u);
    }
}

TEST(JackServerLoss, AFrozenServerHoldsUpClosingOnlyForItsBound) {
    auto server = std::make_unique<PrivateJackServer>();
    ASSERT_TRUE(server->running()) << "no private JACK server: " << server->error();
    Notices notices;
    auto backend = std::make_unique<JackBackend>();
    auto wired = wire(*backend);
    ASSERT_TRUE(wired);
    backend->setLossNotifier(notices.notifier());
    ASSERT_TRUE(backend->openInput(wired->input, [](unsigned, auto) {}));
    ASSERT_TRUE(backend->openOutput(wired->output));
    ASSERT_TRUE(backend->send(kProbe));
    ASSERT_EQ(wired->heard.nextBytes(), kProbe);
    const std::string clientName = backend->clientName();

    server->signal(SIGSTOP);
    // The first closing step waits its bound; those after it none.
    auto start = std::chrono::steady_clock::now();
    backend->closeInput(wired->input);
    backend->closeOutput();
    EXPECT_LT(since(start), JackClient::kCloseWait + kWaitSlack);
    EXPECT_EQ(backend->stoppedReason(), "") << "said stopped after one closing step";

    // A step that needs the answer waits longer, then says why it failed.
    EXPECT_FALSE(backend->openOutput(wired->output));
    EXPECT_TRUE(contains(backend->lastError(), "the JACK server stopped answering"))
        << backend->lastError();
    EXPECT_TRUE(notices.awaitThat([&] { return !backend->stoppedReason().empty(); }));
    EXPECT_TRUE(contains(backend->stoppedReason(), "the JACK server stopped answering"))
        << backend->stoppedReason();

    // Each client waits for its deactivation at most kCloseWait, then
    // leaves its close queued.
    start = std::chrono::steady_clock::now();
    backend.reset();
    wired->device.reset();
    EXPECT_LT(since(start), JackClient::kCloseWait + kWaitSlack);
    EXPECT_EQ(JackClient::pendingCloses(), 2u);

    // Thawed, the server takes every step left to it, the closes last.
    server->signal(SIGCONT);
    EXPECT_TRUE(
        JackClient::awaitPendingCloses(std::chrono::steady_clock::now() + JackClient::kAnswerWait));
    EXPECT_FALSE(clientsWithPorts().contains(clientName));
}

}  // namespace
}  // namespace vantrel
