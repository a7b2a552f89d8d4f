// The debug serial console, brought up first at load from the settings kept in
// CMOS: the legacy UART at 0x3F8 and, optionally, the chipset's memory-mapped
// UART. The driver prints nothing itself; the console is left configured for
// the rest of the firmware.
#pragma once

#include "firmware/uefi_types.h"

// CMOS locations of the console settings.
inline constexpr UINT8 CMOS_CONSOLE_FLAGS = 0x42;
inline constexpr UINT8 CMOS_CONSOLE_BAUD_RATE = 0x43;  // 32-bit little-endian, to 0x46
inline constexpr UINT8 CONSOLE_FLAGS_VALID = 0x80;
inline constexpr UINT8 CONSOLE_FLAGS_MUST_BE_CLEAR = 0x40;
inline constexpr UINT8 CONSOLE_FLAGS_SERIAL_IO_UART = 0x10;
inline constexpr UINT8 CONSOLE_FLAGS_LEGACY_UART = 0x02;
inline constexpr UINT8 CONSOLE_FLAGS_DEFAULT = 0xA2;
inline constexpr UINT32 CONSOLE_DEFAULT_BAUD_RATE = 115200;

// Where the memory-mapped UART sits when its PCI function does not answer.
inline constexpr UINT64 SERIAL_IO_UART_FIXED_BASE = 0xFE034000;

VOID DebugConsoleInit();
EFI_STATUS LegacyUartInit();
UINT64 SerialIoUartBase();
