/*
 * Computes the counter on demand from virtual time: an epoch pairs a count with the clock reading
 * at which it held, and Count adds the ticks elapsed since then. Reads of the port advance the
 * clock before they sample it, so polling alone moves the counter.
 */
#include "sim/pm_timer/pm_timer.h"

namespace sim {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr unsigned kRegisterBytes = 4;

}  // namespace

// Split so that the product cannot overflow for any virtual time.
uint64_t PmTicksIn(uint64_t ns) {
  return (ns / kNsPerSecond) * kPmTimerHz + (ns % kNsPerSecond) * kPmTimerHz / kNsPerSecond;
}

uint64_t PmTicksToNs(uint64_t ticks) {
  // Adding kPmTimerHz - 1 rounds up: 1 tick gives 280 ns, and PmTicksIn(280) is 1 again, whereas
  // 279 ns would give 0.
  return (ticks / kPmTimerHz) * kNsPerSecond + ((ticks % kPmTimerHz) * kNsPerSecond + kPmTimerHz - 1) / kPmTimerHz;
}

PmTimer::PmTimer(Machine &machine, const PmTimerConfig &config) : machine_(machine), config_(config) {
  SetCount(config.initial_count);
  machine_.bus.MapPorts(config_.port, kRegisterBytes, this);
}

PmTimer::~PmTimer() { machine_.bus.Unmap(this); }

uint32_t PmTimer::Count() const {
  return static_cast<uint32_t>((epoch_count_ + PmTicksIn(machine_.clock.now_ns() - epoch_ns_)) & kPmTimerMask);
}

void PmTimer::SetCount(uint32_t count) {
  epoch_ns_ = machine_.clock.now_ns();
  epoch_count_ = count & kPmTimerMask;
}

uint32_t PmTimer::Read(uint64_t offset, unsigned width) {
  // The value is latched at the end of the bus cycle.
  machine_.clock.Advance(config_.read_ns);
  if (faults.fault == PmTimerFault::Absent) return 0xFFFFFFFF;
  const uint32_t count = faults.fault == PmTimerFault::Stuck ? faults.stuck_count & kPmTimerMask : Count();
  const uint32_t value = count >> (8 * offset);
  // Full width skips the mask because shifting a 32-bit 1 by 32 is undefined.
  return width >= kRegisterBytes ? value : value & ((1u << (8 * width)) - 1);
}

void PmTimer::Write(uint64_t, unsigned, uint32_t) {}

}  // namespace sim
