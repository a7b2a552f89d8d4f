// PCI Express configuration space of the board, after the PCI Local Bus and
// PCI Express Base standards: the enhanced configuration window (4 KiB
// per function, address = window + bus << 20 + device << 15 + function << 12
// + offset) and the functions on bus 0 that the platform constructor reads.
// A function that is not there reads all ones and drops writes, as a master
// abort does.
//
// Each function holds its 4 KiB of configuration bytes and, per byte, which
// bits software may change; read-only fields (IDs, the I/O-space bit of the
// ACPI base, the BAR type bits) keep their values whatever is written.
//
// The LPC bridge forwards a port to the LPC bus only while one of its decode
// registers opens it (see LpcBus): the fixed decodes of the I/O decode
// ranges and enables registers, and the four generic ranges with the mask
// semantics of the hardware. Real chipsets mirror the LPC decode registers in
// private space; here the two copies are separate registers, as on hardware,
// and only the bridge's own copy decodes.
//
// Left out: capabilities lists, power management, the window's own base
// register (the window is fixed), the type-1 mechanism at 0xCF8/0xCFC, the
// parallel port's ECP ranges, and the memory ranges the bridge forwards (the
// TPM's is always open here).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/io_bus.h"

namespace sim {

class Uart16550;

class PciFunction {
 public:
  static constexpr unsigned kConfigSize = 4096;
  static constexpr uint16_t kVendorId = 0x00, kDeviceId = 0x02, kCommand = 0x04, kRevision = 0x08,
                            kClassCode = 0x09, kHeaderType = 0x0E, kBar0 = 0x10, kBar1 = 0x14;
  static constexpr uint16_t kCommandMemory = 0x0002;

  PciFunction(uint16_t vendor_id, uint16_t device_id, uint32_t class_code);
  virtual ~PciFunction() = default;

  uint32_t ConfigRead(uint16_t offset, unsigned width) const;
  void ConfigWrite(uint16_t offset, unsigned width, uint32_t value);

  uint8_t Byte(uint16_t offset) const { return config_[offset]; }
  uint16_t Word(uint16_t offset) const { return static_cast<uint16_t>(ConfigRead(offset, 2)); }
  uint32_t Dword(uint16_t offset) const { return ConfigRead(offset, 4); }
  // Sets a field as firmware before us left it, writable or not.
  void Preset(uint16_t offset, unsigned width, uint32_t value);

 protected:
  // Marks bits of a field that software may change.
  void Writable(uint16_t offset, unsigned width, uint32_t mask);
  // Recomputes state that follows from the registers, after every write.
  virtual void Changed() {}

 private:
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kConfigSize> writable_{};
};

class HostBridge : public PciFunction {
 public:
  explicit HostBridge(uint16_t device_id);
};

class LpcBridge : public PciFunction {
 public:
  static constexpr uint16_t kIoDecodeRanges = 0x80, kIoDecodeEnables = 0x82, kGenericDecode = 0x84;
  static constexpr unsigned kGenericDecodeCount = 4;
  // Enables of the I/O decode register.
  static constexpr uint16_t kEnableComA = 0x0001, kEnableComB = 0x0002, kEnableLpt = 0x0004, kEnableFdd = 0x0008,
                            kEnableGameLow = 0x0100, kEnableGameHigh = 0x0200, kEnableKbc = 0x0400,
                            kEnableEc = 0x0800, kEnableConfig2E = 0x1000, kEnableConfig4E = 0x2000;

  explicit LpcBridge(uint16_t device_id);

  uint16_t io_decode_ranges() const { return Word(kIoDecodeRanges); }
  uint16_t io_decode_enables() const { return Word(kIoDecodeEnables); }
  // The port base of COM A and COM B chosen by the ranges register.
  uint16_t com_a_base() const;
  uint16_t com_b_base() const;
  uint32_t generic_decode(unsigned index) const { return Dword(static_cast<uint16_t>(kGenericDecode + 4 * index)); }
  // Whether an enabled generic decode register opens the port: its bits 15..2
  // equal the register's base except those the address mask (bits 23..18,
  // over address bits 7..2) leaves out. `index` asks one register, else any.
  bool GenericDecodes(uint16_t port) const;
  bool GenericDecodes(unsigned index, uint16_t port) const;
  // The ports one register opens, in order.
  std::vector<uint16_t> GenericDecodePorts(unsigned index) const;
  // Whether the bridge forwards the port to the LPC bus now: a fixed decode
  // whose enable is set, or a generic range.
  bool Decodes(uint16_t port) const;
};

class PmController : public PciFunction {
 public:
  static constexpr uint16_t kAcpiBase = 0x40, kAcpiControl = 0x44;
  static constexpr uint8_t kAcpiEnable = 0x80;
  static constexpr uint32_t kAcpiBaseIoSpace = 0x1;

  PmController(uint16_t device_id, uint16_t acpi_base);

  uint16_t acpi_base() const { return static_cast<uint16_t>(Word(kAcpiBase) & 0xFFFC); }
  bool acpi_enabled() const { return (Byte(kAcpiControl) & kAcpiEnable) != 0; }
};

// The chipset's serial-IO UART function: BAR0 places its 16550 register block
// (4 KiB; 32- or 64-bit memory BAR), BAR1 is the function's second 4 KiB
// window when BAR0 is 32-bit and BAR0's upper half when it is 64-bit. The UART
// answers at BAR0 while memory decoding is on.
class SerialIoFunction : public PciFunction {
 public:
  static constexpr uint64_t kBarSize = 0x1000;
  static constexpr uint32_t kBarType64 = 0x4;

  SerialIoFunction(uint16_t vendor_id, uint16_t device_id, bool bar64, uint64_t bar0, IoBus &bus, Uart16550 &uart);

  uint64_t bar0_base() const;
  bool bar64() const { return bar64_; }

 private:
  void Changed() override;

  bool bar64_;
  IoBus &bus_;
  Uart16550 &uart_;
  uint64_t mapped_at_ = 0;
};

// The enhanced configuration window.
class PcieWindow : public Device {
 public:
  static constexpr uint64_t kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;  // buses 0..255

  static constexpr uint64_t Address(unsigned bus, unsigned device, unsigned function, unsigned offset) {
    return kBase + (uint64_t{bus} << 20) + (uint64_t{device} << 15) + (uint64_t{function} << 12) + offset;
  }

  void Attach(unsigned bus, unsigned device, unsigned function, PciFunction *pci_function);

  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

 private:
  PciFunction *Find(uint64_t offset) const;

  std::map<uint64_t, PciFunction *> functions_;  // by offset of the function's 4 KiB
};

}  // namespace sim
