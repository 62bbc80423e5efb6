#include "midi/jack/call_gate.h"

#include <memory>

namespace vantrel {

void CallGate::close() {
    open_.store(false, std::memory_order_seq_cst);
    awaitIdle();
}

void CallGate::awaitIdle() const {
    // Every pass() leaves by bumping the counter after it has left: read
    // before looking, the counter tells a wait that would miss it.
    for (;;) {
        const std::uint32_t seen = left_.value();
        if (inside_.load(std::memory_order_seq_cst) == 0) return;
        left_.waitChange(seen);
    }
}

NotifierSlot::~NotifierSlot() {
    set({});
}

void NotifierSlot::set(std::function<void()> notify) {
    auto* next = notify ? new std::function<void()>(std::move(notify)) : nullptr;
    // A caller that still holds the old callback entered the gate before it
    // took it, so waiting for the gate to empty waits for that caller.
    const std::unique_ptr<std::function<void()>> old(
        current_.exchange(next, std::memory_order_seq_cst));
    calls_.awaitIdle();
}

void NotifierSlot::call() noexcept {
    calls_.pass([this] {
        if (const auto* notify = current_.load(std::memory_order_seq_cst)) (*notify)();
    });
}

}  // namespace vantrel
