// The chipset's private register space (MMIO 0xFD000000..0xFDFFFFFF) as far as
// the platform constructor reaches it: the decode lock word, the flush
// register, the mirrors of the LPC decode registers and of the ACPI base and
// control, and the serial-IO register-spacing register.
//
// The lock is write-once: bit 31 of the lock word, once set, stays set until
// reset and turns every decode mirror read-only. A write into the space may be
// posted; reading the flush register is what software does to make sure it
// has landed, and the model counts those reads. Registers the model does not
// list read 0 and drop writes, as reserved private registers do.
//
// Left out: the rest of the private space (each endpoint's registers), the
// side-band message interface, and any effect of the mirrors on decoding.
//
// Fault: writes can be made to vanish (a posted write that never lands), so
// the mirrors keep their old values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "sim/io_bus.h"

namespace sim {

class ChipsetPrivateRegisters : public Device {
 public:
  static constexpr uint64_t kBase = 0xFD000000;
  static constexpr uint64_t kSize = 0x01000000;
  // Absolute addresses.
  static constexpr uint64_t kDecodeLock = 0xFDEF2234;
  static constexpr uint32_t kDecodeLockBit = 0x80000000;
  static constexpr uint64_t kFlush = 0xFDC73418;
  static constexpr uint64_t kGenericDecodeMirror = 0xFDEF2730;  // four, 4 bytes apart
  static constexpr uint64_t kIoDecodeRangesMirror = 0xFDEF2770;
  static constexpr uint64_t kIoDecodeEnablesMirror = 0xFDEF2774;
  static constexpr uint64_t kAcpiBaseMirror = 0xFDEF27B4;
  static constexpr uint64_t kAcpiControlMirror = 0xFDEF27B8;
  static constexpr uint64_t kSerialIoSpacing = 0xFDCB0618;
  static constexpr uint32_t kSerialIoSpacingBytes = 0x4;  // set: one register every byte

  struct Faults {
    bool drop_writes = false;
  };

  ChipsetPrivateRegisters(bool locked, uint32_t serial_io_spacing);

  void Reset();
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  // The value of the 32-bit register at an absolute address (0 when not modelled).
  uint32_t Register(uint64_t address) const;
  bool locked() const { return (Register(kDecodeLock) & kDecodeLockBit) != 0; }
  uint64_t flush_reads() const { return flush_reads_; }
  // Told the new spacing register value whenever it changes.
  std::function<void(uint32_t)> on_spacing_change;

  Faults faults;

 private:
  struct Reg {
    uint32_t value;
    uint32_t writable;
    bool lockable;  // read-only once the decode lock is set
  };

  bool locked_at_reset_;
  uint32_t spacing_at_reset_;
  std::map<uint64_t, Reg> registers_;  // by absolute address of the dword
  uint64_t flush_reads_ = 0;
};

}  // namespace sim
