// Virtual time of the simulated board. Nothing sleeps or reads wall time:
// time moves when the driver spins (PAUSE, timer reads) or a test steps it,
// and device events fire when it passes their due time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace sim {

class Clock {
 public:
  uint64_t now_ns() const { return now_ns_; }

  // Moves time on, firing every event that falls due on the way, in order.
  void Advance(uint64_t ns);

  // Runs `event` once virtual time reaches `due_ns`; an event already due
  // runs at the next advance.
  void At(uint64_t due_ns, std::function<void()> event);
  void After(uint64_t delay_ns, std::function<void()> event) { At(now_ns_ + delay_ns, std::move(event)); }

  void CancelAll() { events_.clear(); }

 private:
  uint64_t now_ns_ = 0;
  std::multimap<uint64_t, std::function<void()>> events_;
};

}  // namespace sim
