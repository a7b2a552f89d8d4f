#include "sim/legacy_caller.h"

#include "sim/smm_core.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

void SetLow32(uint64_t &reg, uint32_t value) { reg = (reg & 0xFFFFFFFF00000000ull) | value; }

}  // namespace

LegacyRegisters LegacyCaller::Call(const LegacyRegisters &in) {
  // An unknown processor number throws here, before any register changes.
  CpuRegisters &regs = machine_.cpus.at(cpu_).registers;
  SetLow32(regs.rax, in.eax);
  SetLow32(regs.rbx, in.ebx);
  SetLow32(regs.rcx, in.ecx);
  SetLow32(regs.rdx, in.edx);
  SetLow32(regs.rsi, in.esi);
  SetLow32(regs.rdi, in.edi);
  // The write must count as coming from cpu_, and the earlier processor becomes current again
  // afterwards.
  const unsigned previous = machine_.current_cpu;
  machine_.current_cpu = cpu_;
  machine_.bus.Write(Space::Port, kSmiCommandPort, 1, smi_value_);
  machine_.current_cpu = previous;
  return {static_cast<uint32_t>(regs.rax), static_cast<uint32_t>(regs.rbx), static_cast<uint32_t>(regs.rcx),
          static_cast<uint32_t>(regs.rdx), static_cast<uint32_t>(regs.rsi), static_cast<uint32_t>(regs.rdi)};
}

LegacyRegisters LegacyCaller::CallFunction(uint8_t function, LegacyRegisters in) {
  // Clears bits 8 to 15 before inserting the function: 0x1234ABCD with function 0x05 becomes
  // 0x123405CD.
  in.eax = (in.eax & 0xFFFF00FFu) | (uint32_t{function} << 8);
  return Call(in);
}

namespace {

// Caller code cannot touch SMRAM or memory the board lacks: a clear stop, not a fault.
void NeedReach(const Machine &machine, uint64_t address, uint64_t length, const char *what) {
  const CallerReach reach = CallerReachOf(machine.board, address, length);
  if (reach == CallerReach::Reachable) return;
  std::fprintf(stderr, "sim: the legacy caller's %s at 0x%llx (%llu bytes) is %s\n", what,
               static_cast<unsigned long long>(address), static_cast<unsigned long long>(length), CallerReachText(reach));
  std::abort();
}

// Pool memory the firmware has not handed out is poisoned for the sanitizers
// to catch the driver; pre-OS code may keep its blocks anywhere in RAM, so its
// own accesses are copied byte by byte, out of their sight.
__attribute__((no_sanitize("address"))) void CopyAsCaller(volatile uint8_t *to, const volatile uint8_t *from,
                                                          uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) to[i] = from[i];
}

}  // namespace

void LegacyCaller::WriteBlock(uint64_t address, const std::vector<uint8_t> &bytes) {
  NeedReach(machine_, address, bytes.size(), "write");
  CopyAsCaller(machine_.memory.Pointer(address), bytes.data(), bytes.size());
}

std::vector<uint8_t> LegacyCaller::ReadBlock(uint64_t address, uint64_t length) const {
  NeedReach(machine_, address, length, "read");
  std::vector<uint8_t> bytes(length);
  CopyAsCaller(bytes.data(), machine_.memory.Pointer(address), length);
  return bytes;
}

}  // namespace sim
