// The driver's hardware layer on the host: every port and MMIO access goes to
// the simulated board's I/O bus, PAUSE spends virtual time, CPUID answers from
// the machine's table.
#include "firmware/hardware.h"
#include "sim/machine.h"

namespace {

// Looks the machine up on each access instead of keeping a reference, so accesses follow whichever
// machine exists now; Current aborts when there is none.
uint32_t Read(sim::Space space, uint64_t address, unsigned width) {
  return sim::Machine::Current().bus.Read(space, address, width);
}
void Write(sim::Space space, uint64_t address, unsigned width, uint32_t value) {
  sim::Machine::Current().bus.Write(space, address, width, value);
}

}  // namespace

// The bus has already masked the value to the access width, so the cast drops only zero bits; an
// unclaimed port reads 0xFF here.
UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(Read(sim::Space::Port, Port, 1)); }
UINT16 IoRead16(UINT16 Port) { return static_cast<UINT16>(Read(sim::Space::Port, Port, 2)); }
UINT32 IoRead32(UINT16 Port) { return Read(sim::Space::Port, Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Write(sim::Space::Port, Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Write(sim::Space::Port, Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { Write(sim::Space::Port, Port, 4, Value); }

// The address goes to the bus as a number and is not dereferenced here, so device registers need
// no host memory behind them.
UINT8 MmioRead8(UINTN Address) { return static_cast<UINT8>(Read(sim::Space::Mmio, Address, 1)); }
UINT16 MmioRead16(UINTN Address) { return static_cast<UINT16>(Read(sim::Space::Mmio, Address, 2)); }
UINT32 MmioRead32(UINTN Address) { return Read(sim::Space::Mmio, Address, 4); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { Write(sim::Space::Mmio, Address, 1, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { Write(sim::Space::Mmio, Address, 2, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { Write(sim::Space::Mmio, Address, 4, Value); }

// Makes a polling loop that pauses move virtual time without real waiting: at the default 250 ns,
// 4000 pauses add 1 ms.
VOID CpuPause() {
  sim::Machine &machine = sim::Machine::Current();
  machine.clock.Advance(machine.pause_ns);
}

// Looks the leaf up once, so a call counts as one execution however many outputs are wanted. Null
// outputs are skipped, and an unlisted leaf gives zeros.
VOID AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  const sim::CpuidResult result = sim::Machine::Current().Cpuid(Leaf);
  if (Eax != nullptr) *Eax = result.eax;
  if (Ebx != nullptr) *Ebx = result.ebx;
  if (Ecx != nullptr) *Ecx = result.ecx;
  if (Edx != nullptr) *Edx = result.edx;
}
