// Pre-OS code calling the legacy TCG interface: it keeps its parameter blocks
// in memory below 4 GiB, loads the registers of its processor and raises the
// software SMI by writing the published value to the SMI command port.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine.h"

namespace sim {

// The 32-bit registers of a call; the upper halves of the 64-bit registers
// are left as the processor had them.
struct LegacyRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
  bool operator==(const LegacyRegisters &) const = default;
};

class LegacyCaller {
 public:
  LegacyCaller(Machine &machine, uint8_t smi_value, unsigned cpu = 0)
      : machine_(machine), smi_value_(smi_value), cpu_(cpu) {}

  void set_cpu(unsigned cpu) { cpu_ = cpu; }
  unsigned cpu() const { return cpu_; }

  // Loads the registers, raises the SMI and returns the registers afterwards.
  LegacyRegisters Call(const LegacyRegisters &in);
  // AH = function, the rest as given.
  LegacyRegisters CallFunction(uint8_t function, LegacyRegisters in = {});

  void WriteBlock(uint64_t address, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> ReadBlock(uint64_t address, uint64_t length) const;

 private:
  Machine &machine_;
  uint8_t smi_value_;
  unsigned cpu_;
};

}  // namespace sim
