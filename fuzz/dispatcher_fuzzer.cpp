// Hostile legacy callers and a hostile log area against the software-SMI
// dispatcher. Input layout:
//   byte 0      setup flags: bit 0 service available, bit 1 shut down, bit 2 TPM deactivated,
//   bytes 1-2   LAML (little-endian, bytes) of a log area at the board's LASA
//   byte 3      how many of the following bytes seed the start of the log area (the rest reads 0xFF)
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
#include "sim/driver_harness.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"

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
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const uint32_t laml = Le(data + 1, 2);
  size_t seed = data[3];
  data += 4;
  size -= 4;
  seed = seed < size ? seed : size;

  sim::Machine machine;
  sim::TcgLogArea log(machine.memory, sim::layout::kTcgLogAreaBase, sim::layout::kTcgLogAreaSize);
  log.Erase();
  machine.memory.Write(log.base(), data, seed);
  data += seed;
  size -= seed;

  sim::DispatcherSetup setup;
  setup.tcg_available = (flags & 1) != 0;
  setup.shut_down = (flags & 2) != 0;
  setup.capability.TPMDeactivatedFlag = (flags & 4) != 0;
  // With a wider address space the top of 4 GiB would be valid memory the host cannot back.
  setup.physical_address_bits = 32;
  setup.laml = laml;
  sim::LegacyCaller caller(machine, sim::AttachDispatcher(machine, setup));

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
