/*
 * Configures up to two serial ports according to a flag byte held in CMOS. DebugConsoleInit
 * validates the flags, replacing them if needed, then starts each selected port. The legacy port
 * goes through Super I/O setup, a check of the CMOS baud rate and a comparison with the UART's
 * present settings before it is reprogrammed. The memory-mapped port takes its base from
 * SerialIoUartBase and gets a fixed register sequence that ignores the CMOS rate.
 */
#include "board/debug_console.h"

#include "board/chipset.h"
#include "board/cmos.h"
#include "board/lpc_super_io.h"
#include "firmware/hardware.h"

namespace {

// 16550 registers, by register number.
constexpr UINT8 UART_DLL = 0;  // divisor latch low / data, with LCR.DLAB
constexpr UINT8 UART_DLM = 1;  // divisor latch high / interrupt enable, with LCR.DLAB
constexpr UINT8 UART_IIR = 2;  // interrupt identification (read)
constexpr UINT8 UART_FCR = 2;  // FIFO control (write)
constexpr UINT8 UART_LCR = 3;
constexpr UINT8 UART_MCR = 4;

constexpr UINT8 UART_LCR_DLAB = 0x80;
constexpr UINT8 UART_LCR_FORMAT_MASK = 0x3F;
constexpr UINT8 UART_LCR_8N1 = 0x03;
// No interrupt pending and the 64-byte FIFO mode off.
constexpr UINT8 UART_IIR_CHECK_MASK = 0x21;
constexpr UINT8 UART_IIR_IDLE = 0x01;
constexpr UINT8 UART_FCR_ENABLE = 0x01;
constexpr UINT8 UART_FCR_ENABLE_AND_CLEAR = 0x07;  // and both FIFOs emptied
constexpr UINT8 UART_MCR_NONE = 0x00;
constexpr UINT8 UART_MCR_RTS = 0x02;
// The divisor for a rate: the UART clock divided by 16.
constexpr UINT32 UART_DIVISOR_CLOCK = 115200;
constexpr UINT32 BAUD_RATE_STEP = 9600;

constexpr UINT16 LegacyUartBase = 0x3F8;

// The CMOS bytes of the default rate, 0x43 first.
constexpr UINT8 DefaultBaudRateBytes[] = {0x00, 0xC2, 0x01, 0x00};
static_assert(DefaultBaudRateBytes[0] + (DefaultBaudRateBytes[1] << 8) + (DefaultBaudRateBytes[2] << 16) +
                  (DefaultBaudRateBytes[3] << 24) ==
              CONSOLE_DEFAULT_BAUD_RATE);

// The memory-mapped UART: DLAB on, divisor 1, 8 data bits no parity 1 stop,
// FIFO enabled, RTS asserted.
struct UART_REGISTER_VALUE {
  UINT8 Register;
  UINT8 Value;
};
// Order matters: registers 0 and 1 reach the divisor latch only while DLAB is set, and the 8N1
// write clears it again.
constexpr UART_REGISTER_VALUE SerialIoUartProgram[] = {
    {UART_LCR, UART_LCR_DLAB}, {UART_DLM, 0x00},        {UART_DLL, 0x01},
    {UART_LCR, UART_LCR_8N1},  {UART_FCR, UART_FCR_ENABLE}, {UART_MCR, UART_MCR_RTS},
};
constexpr UINT32 SerialIoWideStride = 4;
// A base with no bit above bit 7, or with bits 12..31 all set, is no device.
constexpr UINT32 SerialIoBaseLowMask = 0xFFFFFF00;
constexpr UINT32 SerialIoBaseAbsent = 0xFFFFF000;

UINT16 LegacyUartRegister(UINT8 Register) { return static_cast<UINT16>(LegacyUartBase + Register); }

UINT32 CmosBaudRate() {
  UINT32 Rate = 0;
  for (UINT8 Byte = 0; Byte < sizeof(DefaultBaudRateBytes); Byte++) {
    Rate |= static_cast<UINT32>(CmosRead(static_cast<UINT8>(CMOS_CONSOLE_BAUD_RATE + Byte))) << (8 * Byte);
  }
  return Rate;
}

VOID CmosRestoreBaudRate() {
  for (UINT8 Byte = 0; Byte < sizeof(DefaultBaudRateBytes); Byte++) {
    CmosWrite(static_cast<UINT8>(CMOS_CONSOLE_BAUD_RATE + Byte), DefaultBaudRateBytes[Byte]);
  }
}

// Judges the low 32 bits alone: 0 and 0xFFFFF000 are rejected, 0xFE034000 passes.
bool SerialIoBaseUsable(UINT64 Base) {
  const UINT32 Low = static_cast<UINT32>(Base);
  return (Low & SerialIoBaseLowMask) != 0 && (Low & SerialIoBaseAbsent) != SerialIoBaseAbsent;
}

VOID SerialIoUartInit() {
  const bool ByteRegisters = (MmioRead32(PCH_SERIAL_IO_SPACING) & PCH_SERIAL_IO_SPACING_BYTES) != 0;
  const UINT64 Base = SerialIoUartBase();
  if (!SerialIoBaseUsable(Base)) {
    return;
  }
  // Register spacing changes both address and access width: LCR, register 3, is a byte at base + 3
  // or a 32-bit word at base + 0xC.
  for (const UART_REGISTER_VALUE &Write : SerialIoUartProgram) {
    if (ByteRegisters) {
      MmioWrite8(static_cast<UINTN>(Base + Write.Register), Write.Value);
    } else {
      MmioWrite32(static_cast<UINTN>(Base + Write.Register * SerialIoWideStride), Write.Value);
    }
  }
}

}  // namespace

UINT64 SerialIoUartBase() {
  if (static_cast<UINT16>(MmioRead32(SERIAL_IO_UART + PCI_VENDOR_ID)) != PCI_VENDOR_CHIPSET) {
    return SERIAL_IO_UART_FIXED_BASE;
  }
  const UINT32 Bar0 = MmioRead32(SERIAL_IO_UART + PCI_BAR0);
  const UINT64 Base = Bar0 & PCI_BAR_MEMORY_BASE_MASK;
  if ((Bar0 & PCI_BAR_MEMORY_TYPE_MASK) != PCI_BAR_MEMORY_TYPE_64) {
    return Base;
  }
  // A 64-bit BAR keeps its upper half in the next register: BAR0 0xFE034004 with BAR1 1 gives
  // 0x1FE034000.
  return (static_cast<UINT64>(MmioRead32(SERIAL_IO_UART + PCI_BAR1)) << 32) + Base;
}

// Super I/O setup comes first because it programs the decoding of port 0x3F8 that the UART
// accesses depend on.
EFI_STATUS LegacyUartInit() {
  (VOID) LpcSuperIoInit();

  UINT32 Rate = CmosBaudRate();
  // Zero needs its own test: it passes the remainder check but would divide by zero below. A rate
  // such as 10000 is replaced in CMOS too, so the next load reads a valid one.
  if (Rate == 0 || Rate % BAUD_RATE_STEP != 0) {
    CmosRestoreBaudRate();
    Rate = CONSOLE_DEFAULT_BAUD_RATE;
  }
  // Above 115200 this is 0, written as computed.
  const UINT32 Divisor = UART_DIVISOR_CLOCK / Rate;

  const bool FifoOk = (IoRead8(LegacyUartRegister(UART_IIR)) & UART_IIR_CHECK_MASK) == UART_IIR_IDLE;
  const UINT8 Lcr = IoRead8(LegacyUartRegister(UART_LCR));
  const bool FormatOk = (Lcr & UART_LCR_FORMAT_MASK) == UART_LCR_8N1;
  // Exposes the divisor latch while keeping the other line settings; DLAB is cleared again before
  // the comparison, so the early return leaves the data register reachable.
  IoWrite8(LegacyUartRegister(UART_LCR), static_cast<UINT8>(Lcr | UART_LCR_DLAB));
  const UINT8 Dlm = IoRead8(LegacyUartRegister(UART_DLM));
  const UINT8 Dll = IoRead8(LegacyUartRegister(UART_DLL));
  IoWrite8(LegacyUartRegister(UART_LCR), static_cast<UINT8>(Lcr & ~UART_LCR_DLAB));
  // A UART that already matches skips the sequence below, which would empty its FIFOs. At 9600
  // baud the match needs divisor 12: DLM 0, DLL 12.
  if (FifoOk && FormatOk && static_cast<UINT32>(Dlm * 256 + Dll) == Divisor) {
    return EFI_SUCCESS;
  }

  IoWrite8(LegacyUartRegister(UART_LCR), UART_LCR_DLAB);
  IoWrite8(LegacyUartRegister(UART_DLM), static_cast<UINT8>(Divisor >> 8));
  IoWrite8(LegacyUartRegister(UART_DLL), static_cast<UINT8>(Divisor & 0xFF));
  IoWrite8(LegacyUartRegister(UART_LCR), UART_LCR_8N1);
  IoWrite8(LegacyUartRegister(UART_FCR), UART_FCR_ENABLE_AND_CLEAR);
  IoWrite8(LegacyUartRegister(UART_MCR), UART_MCR_NONE);
  return EFI_SUCCESS;
}

VOID DebugConsoleInit() {
  UINT8 Flags = CmosRead(CMOS_CONSOLE_FLAGS);
  // 0x00 lacks the valid bit and 0xFF has the bit that must be clear, so both become 0xA2: legacy
  // UART on, memory-mapped one off.
  if ((Flags & CONSOLE_FLAGS_VALID) == 0 || (Flags & CONSOLE_FLAGS_MUST_BE_CLEAR) != 0) {
    Flags = CONSOLE_FLAGS_DEFAULT;
    CmosWrite(CMOS_CONSOLE_FLAGS, CONSOLE_FLAGS_DEFAULT);
  }
  if ((Flags & CONSOLE_FLAGS_LEGACY_UART) != 0) {
    (VOID) LegacyUartInit();
  }
  if ((Flags & CONSOLE_FLAGS_SERIAL_IO_UART) != 0) {
    SerialIoUartInit();
  }
}
