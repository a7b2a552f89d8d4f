/*
 * Keeps a sparse map of 32-bit registers, each with its value, a mask of changeable bits and a
 * flag that ties it to the decode lock. Read and Write turn an offset into an absolute dword
 * address and shift the byte lanes, so a narrow access touches only its part of a register. Reset
 * rebuilds the whole map from the two values given to the constructor.
 */
#include "sim/chipset/private_registers.h"

namespace sim {

ChipsetPrivateRegisters::ChipsetPrivateRegisters(bool locked, uint32_t serial_io_spacing)
    : locked_at_reset_(locked), spacing_at_reset_(serial_io_spacing) {
  Reset();
}

void ChipsetPrivateRegisters::Reset() {
  registers_.clear();
  registers_[kDecodeLock] = {locked_at_reset_ ? kDecodeLockBit : 0, kDecodeLockBit, false};
  registers_[kFlush] = {0, 0, false};
  for (uint64_t index = 0; index < 4; ++index) {
    registers_[kGenericDecodeMirror + 4 * index] = {0, 0x00FCFFFD, true};
  }
  registers_[kIoDecodeRangesMirror] = {0, 0x0000FFFF, true};
  registers_[kIoDecodeEnablesMirror] = {0, 0x0000FFFF, true};
  registers_[kAcpiBaseMirror] = {0, 0xFFFFFFFF, true};
  registers_[kAcpiControlMirror] = {0, 0xFFFFFFFF, true};
  registers_[kSerialIoSpacing] = {spacing_at_reset_, kSerialIoSpacingBytes, false};
  flush_reads_ = 0;
}

uint32_t ChipsetPrivateRegisters::Register(uint64_t address) const {
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second.value;
}

uint32_t ChipsetPrivateRegisters::Read(uint64_t offset, unsigned width) {
  const uint64_t address = kBase + offset;
  const uint64_t dword = address & ~uint64_t{3};
  if (dword == kFlush) ++flush_reads_;
  // A byte read at dword + 3 has shift 24 and so returns the top byte.
  const unsigned shift = static_cast<unsigned>(address - dword) * 8;
  const uint32_t value = Register(dword) >> shift;
  // Width 4 is taken separately because shifting a 32-bit 1 by 32 is undefined.
  return width >= 4 ? value : value & ((1u << (8 * width)) - 1);
}

void ChipsetPrivateRegisters::Write(uint64_t offset, unsigned width, uint32_t value) {
  if (faults.drop_writes) return;
  const uint64_t address = kBase + offset;
  const uint64_t dword = address & ~uint64_t{3};
  auto it = registers_.find(dword);
  if (it == registers_.end()) return;
  Reg &reg = it->second;
  if (reg.lockable && locked()) return;
  const unsigned shift = static_cast<unsigned>(address - dword) * 8;
  const uint32_t lanes = (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << shift;
  uint32_t mask = lanes & reg.writable;
  // The lock bit can be set, never cleared.
  if (dword == kDecodeLock) mask &= (value << shift) & kDecodeLockBit;
  const uint32_t before = reg.value;
  reg.value = (reg.value & ~mask) | ((value << shift) & mask);
  // The listener is called after the store, so Register() already gives it the new value; Reset
  // changes the register without calling it.
  if (dword == kSerialIoSpacing && reg.value != before && on_spacing_change) on_spacing_change(reg.value);
}

}  // namespace sim
