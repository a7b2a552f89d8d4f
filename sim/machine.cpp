#include "sim/machine.h"

#include <cstdio>
#include <cstdlib>

#include "sim/board_layout.h"
#include "sim/driver_state.h"
#include "sim/smm_core.h"

namespace sim {

namespace {

Machine *current_machine = nullptr;

void MapDefaultBoard(Memory &memory) {
  using namespace layout;
  memory.Map("low memory", kLowMemoryBase, kLowMemorySize);
  memory.Map("extended BIOS data area", kEbdaBase, kEbdaSize);
  memory.Map("legacy BIOS area", kLegacyBiosBase, kLegacyBiosSize);
  memory.Map("conventional RAM", kConventionalBase, kConventionalSize);
  memory.Map("runtime code", kRuntimeCodeBase, kRuntimeCodeSize);
  memory.Map("runtime data", kRuntimeDataBase, kRuntimeDataSize);
  memory.Map("ACPI NVS", kAcpiNvsBase, kAcpiNvsSize);
  memory.Map("firmware reserved", kFirmwareReservedBase, kFirmwareReservedSize);
  memory.Map("caller reserved", kCallerReservedBase, kCallerReservedSize);
  memory.Map("reserved below SMRAM", kBelowSmramReservedBase, kBelowSmramReservedSize);
  // SMRAM is inaccessible until the SMRAM pool hands pages out.
  memory.Map("SMRAM", kSmramBase, kSmramSize, false);
}

}  // namespace

Machine::Machine(const MachineConfig &config) : cpus(config.cpu_count), pause_ns(config.pause_ns) {
  if (current_machine != nullptr) {
    std::fprintf(stderr, "sim: only one machine may exist at a time\n");
    std::abort();
  }
  current_machine = this;
  ResetDriverState();
  if (config.default_memory) MapDefaultBoard(memory);
  // A processor with 39 physical address bits and the extended leaves up to 0x80000008.
  cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  cpuid[0x80000008] = {0x00003027, 0, 0, 0};
  smm_ = std::make_unique<SmmCore>(*this);
}

Machine::~Machine() {
  while (!components_.empty()) components_.pop_back();  // last installed goes first
  smm_.reset();
  clock.CancelAll();
  memory.UnmapAll();
  current_machine = nullptr;
}

Machine &Machine::Current() {
  if (current_machine == nullptr) {
    std::fprintf(stderr, "sim: the driver touched hardware with no machine\n");
    std::abort();
  }
  return *current_machine;
}

bool Machine::Exists() { return current_machine != nullptr; }

CpuidResult Machine::Cpuid(uint32_t leaf) {
  ++cpuid_executions;
  auto it = cpuid.find(leaf);
  return it == cpuid.end() ? CpuidResult{} : it->second;
}

}  // namespace sim
