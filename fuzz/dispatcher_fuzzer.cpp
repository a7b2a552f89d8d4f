// Hostile legacy callers and a hostile log area against the software-SMI
// dispatcher of a board booted through the driver's entry. Input layout:
//   byte 0      setup flags: bit 0 boot-time TCG driver present, bit 1 shut down after the boot,
//               bit 2 TPM called deactivated by the capability record, bit 3 SMM locked
//   byte 1      how many of the following bytes overwrite the start of the log area (the rest
//               holds the boot's own events, then 0xFF)
//   then        the log bytes, then calls of 9 bytes: AX(2) ESI(3) EDI(3) CPU(1)
// A block address is one of the board's interesting places (the first byte
// picks it) plus an offset: the driver may legitimately accept any address
// outside SMRAM before the lock, and the host can back only the board's RAM.
// After every call the log bookkeeping must describe bytes inside the area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"

namespace {

uint32_t Le(const uint8_t *p, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= uint32_t{p[i]} << (8 * i);
  return value;
}

constexpr uint64_t kPlaces[] = {
    sim::layout::kCallerScratchBase,
    sim::layout::kCallerReservedBase,
    sim::layout::kTcgLogAreaBase,
    sim::layout::kSmramBase,  // blocks in SMRAM, and blocks that run out of it
    sim::layout::kSmramBase + sim::layout::kSmramSize - 0x100,
};
// The last bytes of a 32-bit address space: no block of 5 bytes or more fits there.
constexpr uint32_t kTopOfSpace = 0xFFFFFFFC;

uint32_t BlockAddress(const uint8_t *p) {
  const size_t pick = p[0] % (std::size(kPlaces) + 1);
  if (pick == std::size(kPlaces)) return kTopOfSpace + p[1] % 4;
  return static_cast<uint32_t>(kPlaces[pick] + Le(p + 1, 2) % 0x100);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  size_t seed = data[1];
  data += 2;
  size -= 2;
  seed = seed < size ? seed : size;

  sim::Machine machine;
  sim::BootConfig config;
  config.tcg.protocol = (flags & 1) != 0;
  config.tcg.record_deactivated = (flags & 4) != 0;
  // With a wider address space the top of 4 GiB would be valid memory the host cannot back.
  config.firmware.cpu_memory_space_bits = 32;
  config.end_of_dxe = config.ready_to_lock = (flags & 8) != 0;
  const sim::BootResult boot = sim::Boot(machine, std::move(config));
  Check(boot.entry_status == EFI_SUCCESS && boot.smi_value.has_value());
  machine.memory.Write(sim::layout::kTcgLogAreaBase, data, seed);
  data += seed;
  size -= seed;
  sim::LegacyCaller caller(machine, *boot.smi_value);
  if ((flags & 2) != 0) caller.CallFunction(0x03);

  for (; size >= 9; data += 9, size -= 9) {
    caller.set_cpu(data[8] % machine.cpus.size());
    caller.Call({.eax = Le(data, 2), .esi = BlockAddress(data + 2), .edi = BlockAddress(data + 5)});
    const uint64_t lasa = TcgServiceState.TcpaTable.Lasa;
    Check(TcgServiceState.LogBytesUsed <= TcgServiceState.TcpaTable.Laml);
    Check(TcgServiceState.LastEventAddress == 0 ||
          (TcgServiceState.LastEventAddress >= lasa &&
           TcgServiceState.LastEventAddress + 32 <= lasa + TcgServiceState.LogBytesUsed));
  }
  return 0;
}
