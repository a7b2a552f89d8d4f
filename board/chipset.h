// Addresses of the chipset as the platform constructor reaches it: PCI
// configuration space of bus 0 through the PCI Express window, and the
// chipset's private registers.
#pragma once

#include "firmware/uefi_types.h"

// PCI Express enhanced configuration window: 1 MiB for each of 256 buses.
inline constexpr UINTN PCIE_WINDOW_BASE = 0xE0000000;
inline constexpr UINTN PCIE_WINDOW_SIZE = 0x10000000;

constexpr UINTN PcieConfigAddress(UINTN Device, UINTN Function, UINTN Offset) {
  return PCIE_WINDOW_BASE + (Device << 15) + (Function << 12) + Offset;
}

// Common configuration header.
inline constexpr UINTN PCI_VENDOR_ID = 0x00;
inline constexpr UINTN PCI_DEVICE_ID = 0x02;
inline constexpr UINTN PCI_BAR0 = 0x10;
inline constexpr UINTN PCI_BAR1 = 0x14;
inline constexpr UINT16 PCI_VENDOR_NONE = 0xFFFF;
inline constexpr UINT16 PCI_VENDOR_CHIPSET = 0x8086;
inline constexpr UINT32 PCI_BAR_MEMORY_TYPE_MASK = 0x6;
inline constexpr UINT32 PCI_BAR_MEMORY_TYPE_64 = 0x4;
inline constexpr UINT32 PCI_BAR_MEMORY_BASE_MASK = 0xFFFFF000;

// Bus 0 functions.
inline constexpr UINTN HOST_BRIDGE = PcieConfigAddress(0, 0, 0);
inline constexpr UINTN LPC_BRIDGE = PcieConfigAddress(31, 0, 0);
inline constexpr UINTN PM_CONTROLLER = PcieConfigAddress(31, 2, 0);
inline constexpr UINTN SERIAL_IO_UART = PcieConfigAddress(0x19, 0, 0);

// LPC bridge: I/O decode ranges and enables, generic I/O decode ranges.
inline constexpr UINTN LPC_IO_DECODE_RANGES = 0x80;
inline constexpr UINTN LPC_IO_DECODE_ENABLES = 0x82;
inline constexpr UINTN LPC_GENERIC_DECODE_FIRST = 0x84;
inline constexpr UINTN LPC_GENERIC_DECODE_COUNT = 4;

// Power-management controller: ACPI base and ACPI control.
inline constexpr UINTN PMC_ACPI_BASE = 0x40;
inline constexpr UINTN PMC_ACPI_CONTROL = 0x44;
inline constexpr UINT8 PMC_ACPI_CONTROL_ENABLE = 0x80;

// Private register space.
inline constexpr UINTN PCH_DECODE_LOCK = 0xFDEF2234;
inline constexpr UINT32 PCH_DECODE_LOCK_BIT = 0x80000000;
inline constexpr UINTN PCH_FLUSH = 0xFDC73418;
inline constexpr UINTN PCH_GENERIC_DECODE_MIRROR_FIRST = 0xFDEF2730;
inline constexpr UINTN PCH_IO_DECODE_RANGES_MIRROR = 0xFDEF2770;
inline constexpr UINTN PCH_IO_DECODE_ENABLES_MIRROR = 0xFDEF2774;
inline constexpr UINTN PCH_ACPI_BASE_MIRROR = 0xFDEF27B4;
inline constexpr UINTN PCH_ACPI_CONTROL_MIRROR = 0xFDEF27B8;
inline constexpr UINTN PCH_SERIAL_IO_SPACING = 0xFDCB0618;
inline constexpr UINT32 PCH_SERIAL_IO_SPACING_BYTES = 0x4;  // set: 8-bit registers every byte
