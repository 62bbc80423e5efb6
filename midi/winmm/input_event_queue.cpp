#include "midi/winmm/input_event_queue.h"

#include <iterator>
#include <map>
#include <stdexcept>

namespace vantrel::winmm {

namespace {

struct Route {
    InputEventQueue* queue;
    unsigned buffers;
};

// The one table from input device numbers to the queues that take their
// events. Its critical section also guards every queue's ring: the callback
// takes it once per event.
struct Router {
    Router() { InitializeCriticalSection(&section); }
    CRITICAL_SECTION section;
    std::map<unsigned, Route> routes;
};

// Made on the first queue's construction, before any input can call back, and
// never destroyed: a driver thread may still run while statics go away.
Router& router() {
    static Router* const instance = new Router;
    return *instance;
}

class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION& section) : section_(section) {
        EnterCriticalSection(&section_);
    }
    ~SectionLock() { LeaveCriticalSection(&section_); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

}  // namespace

InputEventQueue::InputEventQueue() {
    router();
    ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ready_) throw std::runtime_error("cannot make an event for MIDI input");
}

InputEventQueue::~InputEventQueue() {
    Router& r = router();
    {
        SectionLock lock(r.section);
        for (auto it = r.routes.begin(); it != r.routes.end();)
            it = it->second.queue == this ? r.routes.erase(it) : std::next(it);
    }
    CloseHandle(ready_);
}

bool InputEventQueue::attach(unsigned number, unsigned buffers) {
    Router& r = router();
    SectionLock lock(r.section);
    if (r.routes.contains(number)) return false;
    r.routes.emplace(number, Route{this, buffers});
    reserved_ += buffers;
    return true;
}

void InputEventQueue::detach(unsigned number) {
    Router& r = router();
    SectionLock lock(r.section);
    const auto route = r.routes.find(number);
    if (route == r.routes.end() || route->second.queue != this) return;
    reserved_ -= route->second.buffers;
    r.routes.erase(route);

    std::size_t kept = 0;
    for (std::size_t k = 0; k < size_; ++k) {
        const InputEvent& event = ring_[(head_ + k) % kCapacity];
        if (event.number != number) ring_[(head_ + kept++) % kCapacity] = event;
    }
    size_ = kept;
}

std::optional<InputEvent> InputEventQueue::pop() {
    SectionLock lock(router().section);
    if (size_ == 0) return std::nullopt;
    const InputEvent event = ring_[head_];
    head_ = (head_ + 1) % kCapacity;
    --size_;
    return event;
}

std::uint64_t InputEventQueue::dropped() const {
    SectionLock lock(router().section);
    return dropped_;
}

void InputEventQueue::push(const InputEvent& event) {
    // Short messages leave room for every descriptor the driver may hand back.
    const std::size_t limit = event.kind == InputEvent::Kind::Short
                                  ? (reserved_ < kCapacity ? kCapacity - reserved_ : 0)
                                  : kCapacity;
    if (size_ >= limit) {
        ++dropped_;
        return;
    }
    ring_[(head_ + size_) % kCapacity] = event;
    ++size_;
    SetEvent(ready_);
}

void CALLBACK InputEventQueue::inputProc(HMIDIIN, UINT message, DWORD_PTR instance,
                                         DWORD_PTR param1, DWORD_PTR) {
    InputEvent event;
    switch (message) {
        case MIM_DATA:
            event.kind = InputEvent::Kind::Short;
            event.message = static_cast<DWORD>(param1);
            break;
        case MIM_LONGDATA:
            event.kind = InputEvent::Kind::Buffer;
            event.header = reinterpret_cast<MIDIHDR*>(param1);
            break;
        case MIM_LONGERROR:
            event.kind = InputEvent::Kind::Error;
            event.header = reinterpret_cast<MIDIHDR*>(param1);
            break;
        default:  // open, close, a broken short message, MIM_MOREDATA
            return;
    }
    event.number = static_cast<unsigned>(instance);

    Router& r = router();
    SectionLock lock(r.section);
    const auto route = r.routes.find(event.number);
    if (route != r.routes.end()) route->second.queue->push(event);
}

}  // namespace vantrel::winmm
