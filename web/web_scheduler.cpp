/*
 * Keeps pending work in one table shared by all schedulers, under ids that rise from one, and asks
 * the page to call fire with that id after the delay. Destroying a scheduler removes its own
 * entries, so a later fire for them finds nothing and does nothing.
 */
#include "web/web_scheduler.h"

#include <chrono>
#include <utility>

extern "C" {
// web/library_vantrel.js
void vantrel_schedule(unsigned id, double ms);
}

namespace vantrel {

std::uint32_t WebScheduler::nextId_ = 0;

std::map<std::uint32_t, WebScheduler::Entry>& WebScheduler::entries() {
    static std::map<std::uint32_t, Entry> table;
    return table;
}

WebScheduler::~WebScheduler() {
    auto& table = entries();
    // erase returns the next iterator, keeping the walk valid.
    for (auto it = table.begin(); it != table.end();)
        it = it->second.owner == this ? table.erase(it) : std::next(it);
}

void WebScheduler::schedule(Clock::Duration delay, std::function<void()> work) {
    const std::uint32_t id = ++nextId_;
    entries().emplace(id, Entry{this, std::move(work)});
    vantrel_schedule(id, std::chrono::duration<double, std::milli>(delay).count());
}

void WebScheduler::fire(std::uint32_t id) {
    auto& table = entries();
    const auto it = table.find(id);
    if (it == table.end()) return;
    // Out of the table first: the work may schedule more, or end the owner.
    std::function<void()> work = std::move(it->second.work);
    table.erase(it);
    work();
}

}  // namespace vantrel
