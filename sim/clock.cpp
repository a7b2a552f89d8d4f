/*
 * Fires queued callbacks in due-time order as virtual time advances.
 */
#include "sim/clock.h"

namespace sim {

void Clock::Advance(uint64_t ns) {
  const uint64_t target = now_ns_ + ns;
  while (!events_.empty() && events_.begin()->first <= target) {
    auto first = events_.begin();
    if (first->first > now_ns_) now_ns_ = first->first;
    // Unlinked before it runs, so the event may itself call At or CancelAll.
    auto event = std::move(first->second);
    events_.erase(first);
    event();
  }
  now_ns_ = target;
}

void Clock::At(uint64_t due_ns, std::function<void()> event) { events_.emplace(due_ns, std::move(event)); }

}  // namespace sim
