// The ACPI power-management timer (PM_TMR of the ACPI standard): a free
// running counter at 3.579545 MHz behind a 32-bit read-only I/O port, here at
// the board's ACPI I/O base 0x1800 plus 8. The count is derived from the
// machine's virtual clock.
//
// Modelled: the 24-bit counter (TMR_VAL_EXT clear: bits 31..24 read 0) and its
// wrap; reads of any width and offset inside the 4-byte register; writes are
// ignored.
// Left out: the 32-bit counter variant, TMR_STS in PM1_STS and the SCI on bit
// 23 toggling, and the chipset's ACPI base decode (the port is configured).
//
// Faults, as boards show them: a timer whose port is not decoded (every read
// gives all ones), a counter that is stuck, and a timer at another ACPI base
// than the one the driver reads (`port`), which leaves 0x1808 all ones too.
// Real hardware: a read of the port is slow, about a microsecond across the
// chipset's bus, so a loop that does nothing but read the timer still sees it
// move; the model spends that time on the virtual clock with every read.
#pragma once

#include <cstdint>

#include "sim/io_bus.h"
#include "sim/machine.h"

namespace sim {

inline constexpr uint16_t kPmTimerPort = 0x1808;
inline constexpr uint64_t kPmTimerHz = 3579545;
inline constexpr uint32_t kPmTimerMask = 0x00FFFFFF;

enum class PmTimerFault { None, Absent, Stuck };

struct PmTimerConfig {
  uint16_t port = kPmTimerPort;
  // Virtual time one read of the port takes.
  uint64_t read_ns = 1000;
  // The count at the moment the timer is installed.
  uint32_t initial_count = 0;
};

struct PmTimerFaults {
  // Absent: every read gives all ones. Stuck: every read gives stuck_count.
  PmTimerFault fault = PmTimerFault::None;
  uint32_t stuck_count = 0;
};

class PmTimer : public Component, public Device {
 public:
  explicit PmTimer(Machine &machine, const PmTimerConfig &config = {});
  ~PmTimer() override;

  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  // The count now, without spending bus time.
  uint32_t Count() const;
  // Makes the counter read `count` at the present virtual time.
  void SetCount(uint32_t count);

  PmTimerFaults faults;

 private:
  Machine &machine_;
  PmTimerConfig config_;
  // The count is epoch_count_ plus the whole ticks since epoch_ns_.
  uint64_t epoch_ns_ = 0;
  uint32_t epoch_count_ = 0;
};

// Whole PM-timer ticks in `ns` nanoseconds, and the nanoseconds `ticks` take (rounded up).
uint64_t PmTicksIn(uint64_t ns);
uint64_t PmTicksToNs(uint64_t ticks);

}  // namespace sim
