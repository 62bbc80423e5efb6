#include "midi/rtmidi/rtmidi_backend.h"

#include <RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#ifdef __linux__
#include <unistd.h>
#endif
#ifdef VANTREL_HAVE_JACK
#include <jack/jack.h>
#endif

namespace vantrel {

namespace {

constexpr const char* kAutoApi = "auto";
constexpr const char* kCoreMidiAlias = "coremidi";
#ifdef __linux__
constexpr const char* kAlsaSequencer = "/dev/snd/seq";
#endif

// Collects what RtMidi reports about one object. Without a callback RtMidi
// prints its errors and throws from wherever it happens to be; with one, a
// failed open or send only shows up here.
class ErrorTrap {
public:
    static void callback(RtMidiError::Type type, const std::string& text, void* user) {
        if (type == RtMidiError::DEBUG_WARNING) return;
        auto* trap = static_cast<ErrorTrap*>(user);
        std::lock_guard lock(trap->mutex_);
        trap->failed_ = true;
        trap->message_ = text;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        failed_ = false;
        message_.clear();
    }
    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    std::string message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }

private:
    mutable std::mutex mutex_;
    bool failed_ = false;
    std::string message_;
};

template <class T>
std::unique_ptr<T> makeRtMidi(RtMidi::Api api, const std::string& client, ErrorTrap& trap) {
    auto object = std::make_unique<T>(api, client);
    object->setErrorCallback(&ErrorTrap::callback, &trap);
    return object;
}

// False when RtMidi threw or reported an error for this message.
bool sendThrough(RtMidiOut& out, ErrorTrap& trap, std::span<const std::uint8_t> bytes) {
    trap.reset();
    try {
        out.sendMessage(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return false;
    }
    return !trap.failed();
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::vector<RtMidi::Api> compiledApiList() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return apis;
}

// Resolves a name the user gave into the APIs to try.
std::vector<RtMidi::Api> apisFor(const std::string& name) {
    if (name == kAutoApi) return compiledApiList();
    // RtMidi calls CoreMIDI "core"; users know it by its own name.
    const RtMidi::Api api = RtMidi::getCompiledApiByName(name == kCoreMidiAlias ? "core" : name);
    if (api == RtMidi::UNSPECIFIED) {
        auto names = RtMidiBackend::compiledApis();
        names.insert(names.begin(), kAutoApi);
        throw std::invalid_argument("MIDI system \"" + name +
                                    "\" is not available here; available: " + joined(names));
    }
    return {api};
}

#ifdef VANTREL_HAVE_JACK
constexpr int kJackOpenAttempts = 3;
constexpr std::chrono::milliseconds kJackOpenRetryPause{100};

void quietJack(const char*) {}

std::string jackRefusal(jack_status_t status) {
    if (status & JackServerFailed) return "no JACK server running";
    if (status & JackVersionError) return "the JACK server speaks another protocol version";
    if (status & JackShmFailure) return "JACK's shared memory cannot be reached";
    char text[64];
    std::snprintf(text, sizeof text, "the JACK server refused a client (status 0x%x)",
                  static_cast<unsigned>(status));
    return text;
}
#endif

// RtMidi prints to the console when an API cannot start, before anyone can
// install an error callback; so we find out first, without a word, whether
// the API has anything to start on. Empty when it may be tried.
std::optional<std::string> whyNotStartable(RtMidi::Api api, const std::string& client) {
#ifdef __linux__
    if (api == RtMidi::LINUX_ALSA && access(kAlsaSequencer, R_OK | W_OK) != 0)
        return std::string("no ALSA sequencer (") + kAlsaSequencer + ")";
#endif
#ifdef VANTREL_HAVE_JACK
    if (api == RtMidi::UNIX_JACK) {
        // libjack's own chatter duplicates what RtMidi reports through the
        // error callbacks.
        static std::once_flag silenced;
        std::call_once(silenced, [] {
            jack_set_error_function(quietJack);
            jack_set_info_function(quietJack);
        });
        // A busy server may turn a client away for a moment.
        jack_status_t status{};
        for (int attempt = 1;; ++attempt) {
            jack_client_t* probe = jack_client_open(client.c_str(), JackNoStartServer, &status);
            if (probe) {
                jack_client_close(probe);
                break;
            }
            if (attempt == kJackOpenAttempts) return jackRefusal(status);
            std::this_thread::sleep_for(kJackOpenRetryPause);
        }
    }
#else
    (void)client;
#endif
    (void)api;
    return std::nullopt;
}

template <class T>
std::vector<std::string> portNames(T& midi, ErrorTrap& trap) {
    std::vector<std::string> names;
    trap.reset();
    try {
        const unsigned count = midi.getPortCount();
        for (unsigned k = 0; k < count; ++k) {
            std::string name = midi.getPortName(k);
            // Empty when the port went away between the count and the name.
            if (!name.empty()) names.push_back(std::move(name));
        }
    } catch (const std::exception&) {
        names.clear();
    }
    return names;
}

template <class T>
std::optional<unsigned> portIndex(T& midi, const std::string& name) {
    const unsigned count = midi.getPortCount();
    for (unsigned k = 0; k < count; ++k)
        if (midi.getPortName(k) == name) return k;
    return std::nullopt;
}

#ifdef VANTREL_HAVE_JACK
// Some JACK changes take hold only at a later cycle of the server, so waits
// count the server's real cycles: a loaded machine that runs cycles late gets
// a longer wait, an idle one a short one. The cap bounds a wait when the
// server runs no cycles for us at all.
constexpr unsigned kLinkCycles = 4;
constexpr unsigned kTeardownCycles = 2;
constexpr std::chrono::milliseconds kMaxSettle{500};

// A client of our own with no ports, that counts the server's cycles and
// keeps our port changes from racing libjack's notification threads.
class JackSettle {
public:
    explicit JackSettle(std::string base) : base_(std::move(base)) {
        jack_status_t status{};
        const std::string name = base_ + "-settle";
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) return;
        if (jack_set_process_callback(client_, &JackSettle::onCycle, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackSettle() {
        if (client_) jack_client_close(client_);
    }
    JackSettle(const JackSettle&) = delete;
    JackSettle& operator=(const JackSettle&) = delete;

    // A JACK connection is in the graph as soon as jack_connect returns, but
    // for a cycle or two the server may still run the two clients side by
    // side rather than one after the other; a message sent then can be lost,
    // and the device would seem not to answer. Returns once a connection just
    // made carries messages.
    void awaitLink() { awaitCycles(kLinkCycles); }

    // Lets messages queued on our outputs go out before a port is taken down.
    void awaitTeardown() { awaitCycles(kTeardownCycles); }

    // Opens and closes a client with no ports. The server announces it to
    // every client and waits for each to take the news, so when this returns
    // each client's notification thread has handled all that came before.
    void barrier() {
        jack_status_t status{};
        const std::string name = base_ + "-barrier";
        if (jack_client_t* other = jack_client_open(name.c_str(), JackNoStartServer, &status))
            jack_client_close(other);
    }

private:
    void awaitCycles(unsigned cycles) {
        if (!client_) {
            std::this_thread::sleep_for(kMaxSettle);
            return;
        }
        const unsigned start = cycles_.load(std::memory_order_acquire);
        std::unique_lock lock(mutex_);
        // The process thread notifies without the lock, so a wake-up can slip
        // past; the next cycle's notification makes up for it.
        cycleBegun_.wait_for(lock, kMaxSettle, [&] {
            return cycles_.load(std::memory_order_acquire) - start >= cycles;
        });
    }

    // On JACK's process thread: must not block.
    static int onCycle(jack_nframes_t, void* arg) {
        auto* self = static_cast<JackSettle*>(arg);
        self->cycles_.fetch_add(1, std::memory_order_release);
        self->cycleBegun_.notify_all();
        return 0;
    }

    std::string base_;
    jack_client_t* client_ = nullptr;
    std::atomic<unsigned> cycles_{0};
    std::mutex mutex_;
    std::condition_variable cycleBegun_;
};

// RtMidi keeps each object's JACK client and port to itself. Its JACK data
// begins with the two in the releases named in kKnownRtMidi; we reach them to
// take a port down in an order libjack survives (see takeDown).
struct JackHead {
    jack_client_t* client;
    jack_port_t* port;
};

struct RtMidiPeek : RtMidi {
    static MidiApi* apiOf(RtMidi& midi) { return midi.*(&RtMidiPeek::rtapi_); }
};
struct MidiApiPeek : MidiApi {
    static void* dataOf(MidiApi& api) { return api.*(&MidiApiPeek::apiData_); }
};

// The releases whose layout is known; with any other, ports are closed the
// plain way.
constexpr bool kKnownRtMidi = [] {
    const std::string_view version = RTMIDI_VERSION;
    return version.starts_with("4.") || version.starts_with("5.") || version.starts_with("6.");
}();

// Null unless `midi` is a JACK object with a port of its own client open.
JackHead* jackHeadOf(RtMidi& midi) {
    if (!kKnownRtMidi) return nullptr;
    MidiApi* api = RtMidiPeek::apiOf(midi);
    if (!api || api->getCurrentApi() != RtMidi::UNIX_JACK) return nullptr;
    auto* head = static_cast<JackHead*>(MidiApiPeek::dataOf(*api));
    if (!head || !head->client || !head->port || !jack_port_is_mine(head->client, head->port))
        return nullptr;
    return head;
}
#else
// Without libjack there is nothing to settle: settleFor() is always null.
class JackSettle {
public:
    void awaitLink() {}
};
#endif

// Made for JACK only; null otherwise.
std::unique_ptr<JackSettle> settleFor([[maybe_unused]] RtMidi::Api api,
                                      [[maybe_unused]] const std::string& base) {
#ifdef VANTREL_HAVE_JACK
    if (api == RtMidi::UNIX_JACK) return std::make_unique<JackSettle>(base);
#endif
    return nullptr;
}

// Takes the port of an RtMidi object down for good: the object is to be
// destroyed next, not opened again.
//
// Under JACK the order matters. A cycle or two after any connection change
// anywhere in the graph, the server has every active client recompute its
// latencies, which libjack does on the client's notification thread by
// walking the client's list of ports; unregistering a port edits that list
// with no lock, and the two together can crash. So the client is deactivated
// first (an inactive client's notification thread leaves its ports alone),
// a barrier lets a recomputation under way end, and only then does the port
// go. With the client inactive, RtMidi's own teardown then has nothing left
// to race either.
void takeDown(RtMidi& midi, [[maybe_unused]] JackSettle* settle) {
#ifdef VANTREL_HAVE_JACK
    if (settle) {
        settle->awaitTeardown();
        if (JackHead* head = jackHeadOf(midi)) {
            jack_deactivate(head->client);
            settle->barrier();
            jack_port_unregister(head->client, head->port);
            head->port = nullptr;
            return;
        }
    }
#endif
    try {
        midi.closePort();
    } catch (const std::exception&) {
        // The port goes with its object in any case.
    }
#ifdef VANTREL_HAVE_JACK
    // RtMidi's JACK output frees its message queue before it closes its
    // client; with the port closed first later cycles leave the queue alone,
    // and a few cycles' wait lets the one under way end.
    if (settle) settle->awaitLink();
#endif
}

void dropOutput(std::unique_ptr<RtMidiOut>& out, JackSettle* settle) {
    if (!out) return;
    takeDown(*out, settle);
    out.reset();
}

std::string processClientName() {
#ifdef __linux__
    return "vantrel-" + std::to_string(getpid());
#else
    // Other systems have no client names to clash (WinMM) or none we list
    // as ours (CoreMIDI).
    return "vantrel";
#endif
}

struct Slot {
    unsigned number = 0;
    MidiBackend::InputHandler handler;
    std::mutex mutex;
    bool closed = false;
    ErrorTrap trap;
    // Last, so it is destroyed first: RtMidi's thread may still look at the
    // members above until the RtMidiIn is gone.
    std::unique_ptr<RtMidiIn> in;

    static void onMessage(double, std::vector<unsigned char>* message, void* user) {
        auto* slot = static_cast<Slot*>(user);
        if (!message || message->empty()) return;
        std::lock_guard lock(slot->mutex);
        if (slot->closed) return;
        slot->handler(slot->number, {message->data(), message->size()});
    }
};

}  // namespace

struct RtMidiBackend::Impl {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    std::string client = processClientName();
    // Before the ports, so that it outlasts them.
    std::unique_ptr<JackSettle> jack;

    mutable std::mutex mutex;
    // Held by pointer: RtMidi keeps the address given to setErrorCallback.
    std::unique_ptr<ErrorTrap> listInTrap;
    std::unique_ptr<ErrorTrap> listOutTrap;
    std::unique_ptr<RtMidiIn> listIn;
    std::unique_ptr<RtMidiOut> listOut;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<unsigned, std::unique_ptr<Slot>> slots;
    ErrorTrap outTrap;
    std::unique_ptr<RtMidiOut> out;
    bool outputOpen = false;

    // JACK's settling helper, made when first needed.
    JackSettle* settle() {
        if (!jack) jack = settleFor(api, client);
        return jack.get();
    }
    void awaitLink() {
        if (JackSettle* s = settle()) s->awaitLink();
    }

    bool isOwnPort(const std::string& port) const {
        // JACK renames a second client of the same name to "<name>-NN".
        return port.size() > client.size() && port.compare(0, client.size(), client) == 0 &&
               (port[client.size()] == ':' || port[client.size()] == '-');
    }

    std::vector<std::string> withoutOwn(std::vector<std::string> names) const {
        std::erase_if(names, [this](const std::string& n) { return isOwnPort(n); });
        return names;
    }

    // An API that started: its listing objects and first snapshot.
    struct Started {
        RtMidi::Api api = RtMidi::UNSPECIFIED;
        std::unique_ptr<ErrorTrap> inTrap = std::make_unique<ErrorTrap>();
        std::unique_ptr<ErrorTrap> outTrap = std::make_unique<ErrorTrap>();
        std::unique_ptr<RtMidiIn> in;
        std::unique_ptr<RtMidiOut> out;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
    };

    // Empty, with the reason in `why`, when the API cannot start.
    std::optional<Started> start(RtMidi::Api candidate, std::string& why) const {
        if (auto reason = whyNotStartable(candidate, client)) {
            why = *reason;
            return std::nullopt;
        }
        try {
            Started s;
            s.api = candidate;
            s.in = makeRtMidi<RtMidiIn>(candidate, client, *s.inTrap);
            s.out = makeRtMidi<RtMidiOut>(candidate, client, *s.outTrap);
            s.inputs = withoutOwn(portNames(*s.in, *s.inTrap));
            s.outputs = withoutOwn(portNames(*s.out, *s.outTrap));
            if (s.inTrap->failed() || s.outTrap->failed()) {
                why = s.inTrap->failed() ? s.inTrap->message() : s.outTrap->message();
                return std::nullopt;
            }
            return s;
        } catch (const std::exception& e) {
            why = e.what();
            return std::nullopt;
        }
    }

    void adopt(Started s) {
        api = s.api;
        listInTrap = std::move(s.inTrap);
        listOutTrap = std::move(s.outTrap);
        listIn = std::move(s.in);
        listOut = std::move(s.out);
        inputs = std::move(s.inputs);
        outputs = std::move(s.outputs);
    }
};

RtMidiBackend::RtMidiBackend(const std::string& api) : impl_(std::make_unique<Impl>()) {
    std::string failures;
    std::optional<Impl::Started> firstStarted;
    for (const RtMidi::Api candidate : apisFor(api)) {
        std::string why;
        auto started = impl_->start(candidate, why);
        if (!started) {
            failures += (failures.empty() ? "" : "; ") + RtMidi::getApiName(candidate) + ": " + why;
            continue;
        }
        if (!started->inputs.empty() || !started->outputs.empty()) {
            impl_->adopt(std::move(*started));
            return;
        }
        if (!firstStarted) firstStarted = std::move(started);
    }
    if (!firstStarted)
        throw std::runtime_error("no MIDI system could be started (" +
                                 (failures.empty() ? std::string("none compiled in") : failures) +
                                 ")");
    impl_->adopt(std::move(*firstStarted));
}

RtMidiBackend::~RtMidiBackend() {
    // Inputs first: their handlers belong to callers that may be going too.
    std::map<unsigned, std::unique_ptr<Slot>> slots;
    {
        std::lock_guard lock(impl_->mutex);
        slots.swap(impl_->slots);
    }
    for (auto& [number, slot] : slots) {
        {
            std::lock_guard lock(slot->mutex);
            slot->closed = true;
        }
        takeDown(*slot->in, impl_->settle());
        slot.reset();
    }
    // The listing objects never open a port, so nothing of theirs is at risk.
    if (impl_->out) dropOutput(impl_->out, impl_->settle());
}

std::vector<std::string> RtMidiBackend::compiledApis() {
    std::vector<std::string> names;
    for (const RtMidi::Api api : compiledApiList()) names.push_back(RtMidi::getApiName(api));
    return names;
}

const std::string& RtMidiBackend::clientName() const {
    return impl_->client;
}

std::string RtMidiBackend::name() const {
    return RtMidi::getApiName(impl_->api);
}

void RtMidiBackend::refresh() {
    std::lock_guard lock(impl_->mutex);
    impl_->inputs = impl_->withoutOwn(portNames(*impl_->listIn, *impl_->listInTrap));
    impl_->outputs = impl_->withoutOwn(portNames(*impl_->listOut, *impl_->listOutTrap));
}

std::vector<std::string> RtMidiBackend::inputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->inputs;
}

std::vector<std::string> RtMidiBackend::outputNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outputs;
}

bool RtMidiBackend::openInput(unsigned number, InputHandler handler) {
    std::lock_guard lock(impl_->mutex);
    if (number >= impl_->inputs.size() || impl_->slots.contains(number)) return false;
    auto slot = std::make_unique<Slot>();
    slot->number = number;
    slot->handler = std::move(handler);
    try {
        slot->in = makeRtMidi<RtMidiIn>(impl_->api, impl_->client, slot->trap);
        // SysEx is what the device answers with; timing and active sensing
        // are of no use here.
        slot->in->ignoreTypes(false, true, true);
        const auto index = portIndex(*slot->in, impl_->inputs[number]);
        if (!index || slot->trap.failed()) return false;
        slot->in->setCallback(&Slot::onMessage, slot.get());
        slot->in->openPort(*index, "in " + std::to_string(number));
        if (slot->trap.failed()) return false;
    } catch (const std::exception&) {
        return false;
    }
    impl_->awaitLink();
    impl_->slots.emplace(number, std::move(slot));
    return true;
}

void RtMidiBackend::closeInput(unsigned number) {
    std::unique_ptr<Slot> slot;
    JackSettle* settle = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->slots.find(number);
        if (it == impl_->slots.end()) return;
        slot = std::move(it->second);
        impl_->slots.erase(it);
        settle = impl_->settle();
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
    }
    takeDown(*slot->in, settle);
}

bool RtMidiBackend::openOutput(unsigned number) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    try {
        // Each open has an RtMidiOut of its own: one that had a port is not
        // opened again.
        dropOutput(d.out, d.settle());
        d.outputOpen = false;
        if (number >= d.outputs.size()) return false;
        d.out = makeRtMidi<RtMidiOut>(d.api, d.client, d.outTrap);
        d.outTrap.reset();
        const auto index = portIndex(*d.out, d.outputs[number]);
        if (!index || d.outTrap.failed()) return false;
        d.out->openPort(*index, "out");
        if (d.outTrap.failed()) {
            dropOutput(d.out, d.settle());
            return false;
        }
        d.awaitLink();
        d.outputOpen = true;
        return true;
    } catch (const std::exception&) {
        dropOutput(d.out, d.settle());
        d.outputOpen = false;
        return false;
    }
}

void RtMidiBackend::closeOutput() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->out || !impl_->outputOpen) return;
    impl_->outputOpen = false;
    dropOutput(impl_->out, impl_->settle());
}

bool RtMidiBackend::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->out || !impl_->outputOpen || bytes.empty()) return false;
    return sendThrough(*impl_->out, impl_->outTrap, bytes);
}

struct RtMidiVirtualDevice::Impl {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    std::string name;
    Receiver receiver;
    // Before the ports, so that it outlasts them.
    std::unique_ptr<JackSettle> jack;
    ErrorTrap inTrap;
    ErrorTrap outTrap;
    std::mutex sendMutex;
    std::unique_ptr<RtMidiOut> out;
    // Last, so RtMidi's input thread has stopped before the receiver goes.
    std::unique_ptr<RtMidiIn> in;

    static void onMessage(double, std::vector<unsigned char>* message, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (message && !message->empty() && self->receiver)
            self->receiver({message->data(), message->size()});
    }

    bool open(RtMidi::Api candidate, std::string& why) {
        if (auto reason = whyNotStartable(candidate, name + "-in")) {
            why = *reason;
            return false;
        }
        try {
            auto newIn = makeRtMidi<RtMidiIn>(candidate, name + "-in", inTrap);
            auto newOut = makeRtMidi<RtMidiOut>(candidate, name + "-out", outTrap);
            newIn->ignoreTypes(false, true, true);
            newIn->setCallback(&Impl::onMessage, this);
            newIn->openVirtualPort("in");
            newOut->openVirtualPort("out");
            if (inTrap.failed() || outTrap.failed()) {
                why = inTrap.failed() ? inTrap.message() : outTrap.message();
                return false;
            }
            api = candidate;
            jack = settleFor(candidate, name);
            out = std::move(newOut);
            in = std::move(newIn);
            return true;
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
    }
};

RtMidiVirtualDevice::RtMidiVirtualDevice(const std::string& api, const std::string& name,
                                         Receiver receiver)
    : impl_(std::make_unique<Impl>()) {
    impl_->name = name;
    impl_->receiver = std::move(receiver);
    std::string failures;
    for (const RtMidi::Api candidate : apisFor(api)) {
        std::string why;
        if (impl_->open(candidate, why)) return;
        failures += (failures.empty() ? "" : "; ") + RtMidi::getApiName(candidate) + ": " + why;
    }
    throw std::runtime_error("cannot make virtual MIDI ports \"" + name + "\" (" + failures + ")");
}

RtMidiVirtualDevice::~RtMidiVirtualDevice() {
    takeDown(*impl_->in, impl_->jack.get());
    impl_->in.reset();
    dropOutput(impl_->out, impl_->jack.get());
}

std::string RtMidiVirtualDevice::apiName() const {
    return RtMidi::getApiName(impl_->api);
}
std::string RtMidiVirtualDevice::inputClient() const {
    return impl_->name + "-in";
}
std::string RtMidiVirtualDevice::outputClient() const {
    return impl_->name + "-out";
}

bool RtMidiVirtualDevice::send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return false;
    std::lock_guard lock(impl_->sendMutex);
    return sendThrough(*impl_->out, impl_->outTrap, bytes);
}

}  // namespace vantrel
