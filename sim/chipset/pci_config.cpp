/*
 * Holds configuration space as plain bytes with a write mask per byte, and builds behaviour on top
 * of them. Software's accesses enter through PcieWindow, which finds the function by its 4 KiB
 * block and passes on the register offset; ConfigWrite merges the bits that may change and then
 * calls Changed, where the serial function moves its UART. The LPC bridge caches nothing: each
 * decode question is answered from the current register bytes.
 */
#include "sim/chipset/pci_config.h"

#include <cstdio>
#include <cstdlib>

#include "sim/chipset/uart16550.h"

namespace sim {

namespace {

constexpr uint16_t kVendorChipset = 0x8086;
constexpr uint32_t kClassHostBridge = 0x060000;
constexpr uint32_t kClassIsaBridge = 0x060100;
constexpr uint32_t kClassOtherMemoryController = 0x058000;
constexpr uint32_t kClassSerialController = 0x078000;
constexpr uint8_t kHeaderMultiFunction = 0x80;

// COM port bases by the 3-bit field of the I/O decode ranges register.
constexpr uint16_t kComBases[8] = {0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8};
// Parallel port bases by bits 9:8 (3: reserved, nothing decoded), floppy by bit 12.
constexpr uint16_t kLptBases[4] = {0x378, 0x278, 0x3BC, 0};
constexpr uint16_t kFddBases[2] = {0x3F0, 0x370};

// A count of 0 matches no port, which is how the reserved parallel port choice stays closed.
bool InRange(uint16_t port, uint16_t first, uint16_t count) { return port >= first && port - first < count; }

}  // namespace

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id, uint32_t class_code) {
  Preset(kVendorId, 2, vendor_id);
  Preset(kDeviceId, 2, device_id);
  Preset(kClassCode, 3, class_code);
  Writable(kCommand, 2, 0x0007);  // I/O, memory, bus master
}

uint32_t PciFunction::ConfigRead(uint16_t offset, unsigned width) const {
  uint32_t value = 0;
  for (unsigned byte = 0; byte < width && offset + byte < kConfigSize; ++byte) {
    value |= static_cast<uint32_t>(config_[offset + byte]) << (8 * byte);
  }
  return value;
}

void PciFunction::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned byte = 0; byte < width && offset + byte < kConfigSize; ++byte) {
    // Read-only bits come from the stored byte and the others from the write: 0xFFFF written to a
    // command register of 0, mask 0x0007, stores 0x0007.
    const uint8_t mask = writable_[offset + byte];
    const auto incoming = static_cast<uint8_t>(value >> (8 * byte));
    config_[offset + byte] = static_cast<uint8_t>((config_[offset + byte] & ~mask) | (incoming & mask));
  }
  Changed();
}

void PciFunction::Preset(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned byte = 0; byte < width; ++byte) config_[offset + byte] = static_cast<uint8_t>(value >> (8 * byte));
  Changed();
}

void PciFunction::Writable(uint16_t offset, unsigned width, uint32_t mask) {
  for (unsigned byte = 0; byte < width; ++byte) writable_[offset + byte] = static_cast<uint8_t>(mask >> (8 * byte));
}

HostBridge::HostBridge(uint16_t device_id) : PciFunction(kVendorChipset, device_id, kClassHostBridge) {}

LpcBridge::LpcBridge(uint16_t device_id) : PciFunction(kVendorChipset, device_id, kClassIsaBridge) {
  Preset(kHeaderType, 1, kHeaderMultiFunction);
  Writable(kIoDecodeRanges, 2, 0x1377);   // FDD, LPT, COM B, COM A
  Writable(kIoDecodeEnables, 2, 0x3F0F);  // configuration ports, EC, KBC, game ports, FDD, LPT, COM B, COM A
  for (unsigned index = 0; index < kGenericDecodeCount; ++index) {
    // Address mask 23:18, base 15:2, enable 0.
    Writable(static_cast<uint16_t>(kGenericDecode + 4 * index), 4, 0x00FCFFFD);
  }
}

bool LpcBridge::GenericDecodes(unsigned index, uint16_t port) const {
  constexpr uint32_t kEnable = 0x1, kBase = 0xFFFC, kMaskShift = 18, kMask = 0x3F;
  const uint32_t value = generic_decode(index);
  if ((value & kEnable) == 0) return false;
  // Mask bits drop address bits from the comparison. For 0x000C0681 the mask field is 3, compared
  // becomes 0xFFF0 and ports 0x680..0x68F match; the enable bit and the bits above 15 never take
  // part.
  const uint32_t compared = kBase & ~(((value >> kMaskShift) & kMask) << 2);
  return ((port ^ value) & compared) == 0;
}

bool LpcBridge::GenericDecodes(uint16_t port) const {
  for (unsigned index = 0; index < kGenericDecodeCount; ++index) {
    if (GenericDecodes(index, port)) return true;
  }
  return false;
}

std::vector<uint16_t> LpcBridge::GenericDecodePorts(unsigned index) const {
  std::vector<uint16_t> ports;
  // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (uint32_t port = 0; port <= 0xFFFF; ++port) {
    if (GenericDecodes(index, static_cast<uint16_t>(port))) ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

bool LpcBridge::Decodes(uint16_t port) const {
  const uint16_t enables = io_decode_enables();
  const uint16_t ranges = io_decode_ranges();
  const uint16_t lpt = kLptBases[(ranges >> 8) & 0x3];
  // The table below opens base..base + 5 and base + 7 for the floppy, so with base 0x3F0 port
  // 0x3F6 needs a generic range.
  const uint16_t fdd = kFddBases[(ranges >> 12) & 0x1];
  const struct {
    uint16_t enable, first, count;
  } fixed[] = {
      {kEnableComA, com_a_base(), 8},   {kEnableComB, com_b_base(), 8},
      {kEnableLpt, lpt, static_cast<uint16_t>(lpt == 0 ? 0 : lpt == 0x3BC ? 3 : 8)},
      {kEnableFdd, fdd, 6},             {kEnableFdd, static_cast<uint16_t>(fdd + 7), 1},
      {kEnableGameLow, 0x200, 8},       {kEnableGameHigh, 0x208, 8},
      {kEnableKbc, 0x60, 1},            {kEnableKbc, 0x64, 1},
      {kEnableEc, 0x62, 1},             {kEnableEc, 0x66, 1},
      {kEnableConfig2E, 0x2E, 2},       {kEnableConfig4E, 0x4E, 2},
  };
  for (const auto &range : fixed) {
    if ((enables & range.enable) != 0 && InRange(port, range.first, range.count)) return true;
  }
  return GenericDecodes(port);
}

uint16_t LpcBridge::com_a_base() const { return kComBases[io_decode_ranges() & 0x7]; }
uint16_t LpcBridge::com_b_base() const { return kComBases[(io_decode_ranges() >> 4) & 0x7]; }

PmController::PmController(uint16_t device_id, uint16_t acpi_base)
    : PciFunction(kVendorChipset, device_id, kClassOtherMemoryController) {
  // The low byte of acpi_base is dropped to align the block: 0x1800 is stored as 0x1801, and
  // acpi_base() masks the flag off again.
  Preset(kAcpiBase, 4, kAcpiBaseIoSpace | (acpi_base & 0xFF00));
  Writable(kAcpiBase, 4, 0x0000FF00);  // 256-byte block; bit 0 says I/O space
  Writable(kAcpiControl, 1, 0x87);     // enable, SCI interrupt select
}

SerialIoFunction::SerialIoFunction(uint16_t vendor_id, uint16_t device_id, bool bar64, uint64_t bar0, IoBus &bus,
                                   Uart16550 &uart)
    : PciFunction(vendor_id, device_id, kClassSerialController), bar64_(bar64), bus_(bus), uart_(uart) {
  // With the low 12 bits fixed, writing all ones reads back 0xFFFFF000 plus the type bits, which
  // is how software finds the 4 KiB size.
  Writable(kBar0, 4, 0xFFFFF000);
  Writable(kBar1, 4, bar64 ? 0xFFFFFFFF : 0xFFFFF000);
  Preset(kBar0, 4, static_cast<uint32_t>(bar0 & 0xFFFFF000) | (bar64 ? kBarType64 : 0));
  if (bar64) Preset(kBar1, 4, static_cast<uint32_t>(bar0 >> 32));
  // Memory decoding comes on last, so the UART is first mapped when both halves of the base are in
  // place.
  Preset(kCommand, 2, kCommandMemory);
}

uint64_t SerialIoFunction::bar0_base() const {
  const uint64_t low = Dword(kBar0) & 0xFFFFF000;
  return bar64_ ? (uint64_t{Dword(kBar1)} << 32) | low : low;
}

void SerialIoFunction::Changed() {
  const bool decoding = (Word(kCommand) & kCommandMemory) != 0 && bar0_base() != 0;
  // 0 stands for not mapped, here and in mapped_at_, so a base of 0 counts as no placement.
  const uint64_t at = decoding ? bar0_base() : 0;
  // Only a changed place goes further. With decoding on, moving a 64-bit BAR in two dword writes
  // maps the UART at the mixed address in between.
  if (at == mapped_at_) return;
  bus_.Unmap(&uart_);
  if (at != 0) bus_.MapMmio(at, kBarSize, &uart_);
  mapped_at_ = at;
}

void PcieWindow::Attach(unsigned bus, unsigned device, unsigned function, PciFunction *pci_function) {
  // A larger number would spill into the next field: device 32 has the same address as device 0 of
  // the next bus.
  if (bus > 255 || device > 31 || function > 7) {
    std::fprintf(stderr, "sim: no PCI function %u:%u.%u\n", bus, device, function);
    std::abort();
  }
  // Only the pointer is kept, so the function must outlive its use through the window; a second
  // Attach at the same place replaces the first.
  functions_[Address(bus, device, function, 0) - kBase] = pci_function;
}

PciFunction *PcieWindow::Find(uint64_t offset) const {
  auto it = functions_.find(offset & ~uint64_t{PciFunction::kConfigSize - 1});
  return it == functions_.end() ? nullptr : it->second;
}

uint32_t PcieWindow::Read(uint64_t offset, unsigned width) {
  const PciFunction *function = Find(offset);
  if (function == nullptr) return 0xFFFFFFFFu;
  return function->ConfigRead(static_cast<uint16_t>(offset & (PciFunction::kConfigSize - 1)), width);
}

void PcieWindow::Write(uint64_t offset, unsigned width, uint32_t value) {
  if (PciFunction *function = Find(offset)) {
    function->ConfigWrite(static_cast<uint16_t>(offset & (PciFunction::kConfigSize - 1)), width, value);
  }
}

}  // namespace sim
