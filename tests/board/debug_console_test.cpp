// The debug console brought up from CMOS settings: which UARTs are touched,
// the rate and format they end with, and the exact register sequences.
#include <gtest/gtest.h>

#include <vector>

#include "board/debug_console.h"
#include "board/lpc_super_io.h"
#include "board_fixture.h"

namespace {

using sim::MmioRead;
using sim::MmioWrite;
using test::Accesses;
using test::Board;
using test::Expect;

constexpr uint64_t kSerialIoConfig = 0xE00C8000;  // bus 0, device 0x19, function 0

// The flags occupy CMOS index 0x42 and the rate the four after it, lowest byte first: 115200 is
// 0x0001C200, so 0x43 to 0x46 receive 00, C2, 01, 00. StoredRate must use the same order.
void StoreSettings(Board &board, uint8_t flags, uint32_t rate) {
  board.chipset.cmos.Set(0x42, flags);
  for (int byte = 0; byte < 4; ++byte) board.chipset.cmos.Set(static_cast<uint8_t>(0x43 + byte), rate >> (8 * byte));
}

uint32_t StoredRate(const Board &board) {
  uint32_t rate = 0;
  for (int byte = 0; byte < 4; ++byte) {
    // Each byte is widened to 32 bits before the shift. Left as an int, a top byte of 0x80 or more
    // would be shifted by 24 into the sign bit.
    rate |= uint32_t{board.chipset.cmos.Get(static_cast<uint8_t>(0x43 + byte))} << (8 * byte);
  }
  return rate;
}

// Keeps only ports 0x3F8 to 0x3FF, so CMOS and Super I/O traffic cannot disturb an exact
// comparison of what the UART saw.
Accesses LegacyUartAccesses(const Board &board) { return board.machine.trace.Within(sim::Space::Port, 0x3F8, 8); }

// The state read back with DLAB, on a UART whose IIR and LCR read as given.
Expect LegacyUartProbe(uint8_t iir, uint8_t lcr, uint16_t divisor) {
  // IIR and LCR are read first, since the divisor hides behind DLAB (LCR bit 7). The last write
  // always clears that bit: an LCR of 0x43 goes out as 0xC3 and comes back as 0x43, while 0xFF
  // comes back as 0x7F.
  return Expect()
      .In(0x3FA, iir).In(0x3FB, lcr).Out(0x3FB, lcr | 0x80)
      .In(0x3F9, divisor >> 8).In(0x3F8, divisor & 0xFF).Out(0x3FB, lcr & 0x7F);
}

// Offsets 0 and 1 reach the divisor only while DLAB is set, so 0x80 goes to LCR first. Writing
// 0x03 then selects 8N1 and closes the latch in one step, 0x07 enables and clears both FIFOs, and
// 0x00 drops the modem control lines.
Expect LegacyUartProgramming(uint16_t divisor) {
  return Expect()
      .Out(0x3FB, 0x80).Out(0x3F9, divisor >> 8).Out(0x3F8, divisor & 0xFF)
      .Out(0x3FB, 0x03).Out(0x3FA, 0x07).Out(0x3FC, 0x00);
}

TEST(DebugConsoleInit, SetsTheLegacyUartToTheStoredRateOrRestoresTheDefault) {
  struct Case {
    const char *name;
    uint32_t stored;
    uint32_t rate_after;
    uint16_t divisor;
  };
  // The divisor is 115200 / rate in whole numbers: 19200 gives 6, 28800 gives 4, and 230400 gives
  // 0. A rate is kept when it is a nonzero multiple of 9600; otherwise 115200 is written back to
  // CMOS and used. 230400 passes that test, so it stays stored although its divisor is 0.
  for (const Case &c : {Case{"115200", 115200, 115200, 1}, Case{"19200", 19200, 19200, 6},
                        Case{"9600", 9600, 9600, 12}, Case{"28800", 28800, 28800, 4}, Case{"zero", 0, 115200, 1},
                        Case{"4800: half of 9600", 4800, 115200, 1},
                        Case{"14400: a multiple of 4800, not of 9600", 14400, 115200, 1},
                        Case{"not a multiple of 9600", 10000, 115200, 1},
                        Case{"above 115200: divisor 0", 230400, 230400, 0}}) {
    SCOPED_TRACE(c.name);
    Board board;
    // 0x82 is a valid flag byte that names the legacy UART alone, so only the rate can be
    // rewritten here.
    StoreSettings(board, 0x82, c.stored);
    DebugConsoleInit();
    EXPECT_EQ(StoredRate(board), c.rate_after);
    // A fresh UART probes as LCR 0x00, which is not 8N1, so programming follows in every row. That
    // includes 230400, where the divisor read back, 0, already equals the one wanted.
    EXPECT_EQ(LegacyUartAccesses(board),
              LegacyUartProbe(0x01, 0x00, 0).Then(LegacyUartProgramming(c.divisor).accesses).accesses);
    const sim::Uart16550 &uart = board.chipset.legacy_uart;
    EXPECT_EQ(uart.divisor(), c.divisor);
    // The model reports a rate of 0 for divisor 0, so the 230400 row cannot be compared with its
    // stored rate.
    EXPECT_EQ(uart.baud_rate(), c.divisor == 0 ? 0u : c.rate_after);
    EXPECT_EQ(uart.frame_format(), "8N1");
    EXPECT_TRUE(uart.fifos_enabled());
    EXPECT_EQ(uart.state().mcr, 0x00);
  }
}

// The UART is left alone only when IIR shows nothing pending and no 64-byte
// FIFO mode, LCR says 8N1 and the divisor is the stored rate's.
TEST(DebugConsoleInit, LeavesAUartThatAlreadyHoldsTheSettingAsItIs) {
  using Model = sim::Uart16550::Model;
  struct Case {
    const char *name;
    Model model;
    uint16_t divisor;
    uint8_t lcr;
    uint8_t fcr;
    uint8_t ier;
    uint8_t iir;  // as the probe reads it
    bool reprogrammed;
  };
  for (const Case &c : {Case{"divisor 6, 8N1, idle, FIFOs on", Model::Uart16550A, 6, 0x03, 0x07, 0x00, 0xC1, false},
                        Case{"FIFOs off", Model::Uart16550A, 6, 0x03, 0x00, 0x00, 0x01, false},
                        Case{"a 16450, which has no FIFOs", Model::Uart16450, 6, 0x03, 0x07, 0x00, 0x01, false},
                        Case{"a 16750 with 16-byte FIFOs", Model::Uart16750, 6, 0x03, 0x07, 0x00, 0xC1, false},
                        Case{"a 16750 in 64-byte mode", Model::Uart16750, 6, 0x03, 0x27, 0x00, 0xE1, true},
                        Case{"the break bit is not part of the format", Model::Uart16550A, 6, 0x43, 0x07, 0x00, 0xC1,
                             false},
                        Case{"7 data bits", Model::Uart16550A, 6, 0x02, 0x07, 0x00, 0xC1, true},
                        Case{"2 stop bits", Model::Uart16550A, 6, 0x07, 0x07, 0x00, 0xC1, true},
                        Case{"odd parity", Model::Uart16550A, 6, 0x0B, 0x07, 0x00, 0xC1, true},
                        Case{"even parity", Model::Uart16550A, 6, 0x1B, 0x07, 0x00, 0xC1, true},
                        Case{"stick parity", Model::Uart16550A, 6, 0x2B, 0x07, 0x00, 0xC1, true},
                        Case{"the stick-parity bit alone", Model::Uart16550A, 6, 0x23, 0x07, 0x00, 0xC1, true},
                        Case{"the divisor's high byte differs", Model::Uart16550A, 0x106, 0x03, 0x07, 0x00, 0xC1,
                             true},
                        Case{"an interrupt pending", Model::Uart16550A, 6, 0x03, 0x07, 0x02, 0xC2, true},
                        Case{"an interrupt pending on a 16450", Model::Uart16450, 6, 0x03, 0x07, 0x02, 0x02, true},
                        Case{"another divisor", Model::Uart16550A, 12, 0x03, 0x07, 0x00, 0xC1, true}}) {
    SCOPED_TRACE(c.name);
    sim::ChipsetConfig config;
    config.legacy_uart_model = c.model;
    Board board(config);
    StoreSettings(board, 0x82, 19200);
    sim::Uart16550 &uart = board.chipset.legacy_uart;
    uart.Program(c.divisor, c.lcr, c.fcr);
    uart.Write(1, 1, c.ier);
    DebugConsoleInit();
    Expect expected = LegacyUartProbe(c.iir, c.lcr, c.divisor);
    if (c.reprogrammed) expected.Then(LegacyUartProgramming(6).accesses);
    EXPECT_EQ(LegacyUartAccesses(board), expected.accesses);
    EXPECT_EQ(uart.baud_rate(), 19200u);
  }
}

TEST(DebugConsoleInit, ProgramsAnAbsentLegacyUartAnyway) {
  sim::ChipsetConfig config;
  config.legacy_uart = sim::LegacyUartWiring::Absent;
  Board board(config);
  StoreSettings(board, 0x82, 115200);
  DebugConsoleInit();
  // Nothing answers: the probe reads all ones, so the UART is programmed.
  EXPECT_EQ(LegacyUartAccesses(board),
            LegacyUartProbe(0xFF, 0xFF, 0xFFFF).Then(LegacyUartProgramming(1).accesses).accesses);
}

// Flags are valid with bit 7 set and bit 6 clear. Bit 1 names the legacy UART and bit 4 the
// memory-mapped one. Anything else is replaced by 0xA2, which names only the legacy UART: 0x12 has
// bit 4 set, yet the memory-mapped UART stays untouched because the repaired byte decides.
TEST(DebugConsoleInit, RepairsInvalidFlagsAndTouchesOnlyTheUartsTheyName) {
  struct Case {
    const char *name;
    uint8_t flags;
    bool rewritten;
    bool legacy;
    bool serial_io;
  };
  for (const Case &c : {Case{"valid, legacy only", 0x82, false, true, false},
                        Case{"bit 6 set", 0xC2, true, true, false}, Case{"not valid", 0x12, true, true, false},
                        Case{"memory-mapped only", 0x90, false, false, true},
                        Case{"both", 0x92, false, true, true}, Case{"neither", 0x80, false, false, false}}) {
    SCOPED_TRACE(c.name);
    Board board;
    StoreSettings(board, c.flags, 115200);
    DebugConsoleInit();
    const Accesses cmos_flags = board.machine.trace.Within(sim::Space::Port, 0x70, 2);
    Expect expected = Expect().Out(0x70, 0x42).In(0x71, c.flags);
    // A repair selects and reads index 0x42 a second time, then selects it once more before
    // writing 0xA2.
    if (c.rewritten) expected.Out(0x70, 0x42).In(0x71, c.flags).Out(0x70, 0x42).Out(0x71, 0xA2);
    // The next check slices the trace at this length, so a shorter trace has to stop the test
    // before an iterator runs past the end.
    ASSERT_GE(cmos_flags.size(), expected.accesses.size());
    // Only the start is compared, because the rate bytes travel through the same two ports
    // afterwards.
    EXPECT_EQ(Accesses(cmos_flags.begin(), cmos_flags.begin() + expected.accesses.size()), expected.accesses);
    EXPECT_EQ(board.chipset.cmos.Get(0x42), c.rewritten ? 0xA2 : c.flags);
    EXPECT_EQ(!board.machine.trace.Within(sim::Space::Port, 0x2E, 2).empty(), c.legacy) << "Super I/O set up";
    // At 115200 a programmed UART holds divisor 1, whereas an untouched one still holds 0, so the
    // divisor shows whether this UART was set up.
    EXPECT_EQ(board.chipset.legacy_uart.divisor() == 1, c.legacy);
    EXPECT_EQ(!board.machine.trace.Within(sim::Space::Mmio, 0xFE030000, 0x1000).empty(), c.serial_io);
    EXPECT_EQ(board.chipset.serial_io_uart.divisor() == 1, c.serial_io);
  }
}

TEST(DebugConsoleInit, AFlatBatteryGivesTheDefaultFlagsAndRate) {
  Board board;
  board.chipset.cmos.LoseBattery();
  DebugConsoleInit();
  EXPECT_EQ(board.chipset.cmos.Get(0x42), 0xA2);
  EXPECT_EQ(StoredRate(board), 115200u);
  EXPECT_EQ(board.chipset.legacy_uart.baud_rate(), 115200u);
  EXPECT_EQ(board.chipset.legacy_uart.frame_format(), "8N1");
}

TEST(DebugConsoleInit, ProgramsTheMemoryMappedUartWithTheSpacingTheChipsetSelects) {
  Board board;
  StoreSettings(board, 0x90, 115200);
  DebugConsoleInit();
  // The spacing register reads 0, which selects registers four bytes apart with 32-bit accesses:
  // LCR, register 3, is at 0xFE03000C and MCR, register 4, at 0xFE030010. Unlike the legacy UART,
  // this one is programmed without a probe of its present state.
  const Accesses expected = {
      MmioRead(0xFDCB0618, 4, 0),
      MmioRead(kSerialIoConfig, 4, 0xA1668086),
      MmioRead(kSerialIoConfig + 0x10, 4, 0xFE030000),
      MmioWrite(0xFE03000C, 4, 0x80), MmioWrite(0xFE030004, 4, 0x00), MmioWrite(0xFE030000, 4, 0x01),
      MmioWrite(0xFE03000C, 4, 0x03), MmioWrite(0xFE030008, 4, 0x01), MmioWrite(0xFE030010, 4, 0x02),
  };
  EXPECT_EQ(board.Mmio(), expected);
  const sim::Uart16550 &uart = board.chipset.serial_io_uart;
  EXPECT_EQ(uart.baud_rate(), 115200u);
  EXPECT_EQ(uart.frame_format(), "8N1");
  EXPECT_TRUE(uart.fifos_enabled());
  EXPECT_EQ(uart.state().mcr, 0x02) << "RTS";
}

// The legacy UART's set-up opens the chipset's decode and the Super I/O chip
// before it reads the rate from CMOS: every access of that programming lies
// between the flags read and the rate read.
TEST(DebugConsoleInit, ProgramsTheSuperIoBeforeReadingTheRate) {
  Accesses super_io;
  {
    Board programmed;
    ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
    super_io = programmed.machine.trace.accesses;
  }
  ASSERT_FALSE(super_io.empty());

  Board board;
  StoreSettings(board, 0x82, 115200);
  DebugConsoleInit();
  const Accesses flags_read = Expect().Out(0x70, 0x42).In(0x71, 0x82).accesses;
  Expect expected = Expect().Then(flags_read).Then(super_io).Out(0x70, 0x43);
  const Accesses &seen = board.machine.trace.accesses;
  ASSERT_GE(seen.size(), expected.accesses.size());
  EXPECT_EQ(Accesses(seen.begin(), seen.begin() + static_cast<long>(expected.accesses.size())), expected.accesses);
}

// With both UARTs named the legacy one comes first: the console's own
// devices (CMOS, both UARTs, the spacing register, the UART's function) in one
// sequence of port and memory accesses.
TEST(DebugConsoleInit, SetsUpTheLegacyUartBeforeTheMemoryMappedOne) {
  Board board;
  StoreSettings(board, 0x92, 115200);
  DebugConsoleInit();
  // Flags 0x92 also start the Super I/O setup, whose accesses fall between those of the console.
  // This filter drops them, leaving ports 0x70 to 0x73, the legacy UART and the three memory
  // ranges.
  auto console = [](const sim::Access &a) {
    if (a.space == sim::Space::Port) return (a.address >= 0x70 && a.address < 0x74) || (a.address >= 0x3F8 && a.address < 0x400);
    return a.address == 0xFDCB0618 || (a.address >= kSerialIoConfig && a.address < kSerialIoConfig + 0x1000) ||
           (a.address >= 0xFE030000 && a.address < 0xFE031000);
  };
  Accesses seen;
  // The full trace is walked because it holds ports and memory in one order; a list for each space
  // could not show which UART came first.
  for (const sim::Access &access : board.machine.trace.accesses) {
    if (console(access)) seen.push_back(access);
  }
  Expect expected = Expect().Out(0x70, 0x42).In(0x71, 0x92);
  const uint8_t rate[] = {0x00, 0xC2, 0x01, 0x00};
  for (uint8_t byte = 0; byte < 4; ++byte) expected.Out(0x70, 0x43 + byte).In(0x71, rate[byte]);
  expected.Then(LegacyUartProbe(0x01, 0x00, 0).accesses)
      .Then(LegacyUartProgramming(1).accesses)
      .Then({MmioRead(0xFDCB0618, 4, 0), MmioRead(kSerialIoConfig, 4, 0xA1668086),
             MmioRead(kSerialIoConfig + 0x10, 4, 0xFE030000), MmioWrite(0xFE03000C, 4, 0x80),
             MmioWrite(0xFE030004, 4, 0x00), MmioWrite(0xFE030000, 4, 0x01), MmioWrite(0xFE03000C, 4, 0x03),
             MmioWrite(0xFE030008, 4, 0x01), MmioWrite(0xFE030010, 4, 0x02)});
  EXPECT_EQ(seen, expected.accesses);
}

TEST(DebugConsoleInit, FindsTheMemoryMappedUartThroughItsBarOrTheFixedBase) {
  struct Case {
    const char *name;
    sim::SerialIoWiring wiring;
    uint16_t vendor;
    bool bar64;
    uint64_t bar0;
    bool byte_registers;
    uint64_t base;  // 0: skipped
    // False where the writes go to an address at which no UART listens, or where no writes are
    // made.
    bool reaches_device;
  };
  // A readable function with vendor 0x8086 supplies its BAR, and a BAR of zero or all ones means
  // no setup at all. Any other vendor ID, including the 0xFFFF of a hidden function, leads to the
  // fixed base 0xFE034000. With vendor 0x1022 the writes still go there, but the simulated UART
  // sits elsewhere and stays unprogrammed.
  const std::vector<Case> cases = {
      {"byte spacing", sim::SerialIoWiring::Pci, 0x8086, false, 0xFE030000, true, 0xFE030000, true},
      {"64-bit BAR", sim::SerialIoWiring::Pci, 0x8086, true, 0x2FE030000, false, 0x2FE030000, true},
      {"hidden function: vendor ID 0xFFFF", sim::SerialIoWiring::Hidden, 0, false, 0, false, 0xFE034000, true},
      {"another vendor", sim::SerialIoWiring::Pci, 0x1022, false, 0xFE030000, false, 0xFE034000, false},
      {"BAR not assigned", sim::SerialIoWiring::Pci, 0x8086, false, 0, false, 0, false},
      {"BAR reads all ones", sim::SerialIoWiring::Pci, 0x8086, false, 0xFFFFF000, false, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipsetConfig config;
    config.serial_io = c.wiring;
    config.serial_io_vendor_id = c.vendor;
    config.serial_io_bar64 = c.bar64;
    config.serial_io_bar0 = c.bar0;
    config.serial_io_byte_registers = c.byte_registers;
    Board board(config);
    // 0x90 names the memory-mapped UART alone, so the memory writes collected below are only those
    // made to it.
    StoreSettings(board, 0x90, 115200);
    DebugConsoleInit();
    Accesses expected;
    if (c.base != 0) {
      const unsigned stride = c.byte_registers ? 1 : 4;
      const unsigned width = c.byte_registers ? 1 : 4;
      const std::pair<unsigned, uint8_t> program[] = {{3, 0x80}, {1, 0x00}, {0, 0x01}, {3, 0x03}, {2, 0x01}, {4, 0x02}};
      // The spacing sets both the address step and the access width. LCR, register 3, is a
      // one-byte write at 0xFE030003 with byte spacing, and a four-byte write at 0x2FE03000C in
      // the 64-bit BAR row.
      for (const auto &[reg, value] : program) expected.push_back(MmioWrite(c.base + reg * stride, width, value));
    }
    EXPECT_EQ(board.Writes(sim::Space::Mmio), expected);
    EXPECT_EQ(board.chipset.serial_io_uart.baud_rate() == 115200, c.reaches_device);
  }
}

TEST(SerialIoUartBase, CombinesBothHalvesOfA64BitBar) {
  sim::ChipsetConfig config;
  config.serial_io_bar64 = true;
  config.serial_io_bar0 = 0x12345678ABCDE000;
  Board board(config);
  // The low half reads 0xABCDE004, where the 4 is the type field of a 64-bit memory BAR and not
  // part of the address. It is masked off, and the dword at offset 0x14 supplies bits 63 to 32.
  EXPECT_EQ(SerialIoUartBase(), 0x12345678ABCDE000u);
  const Accesses expected = {MmioRead(kSerialIoConfig, 4, 0xA1668086),
                             MmioRead(kSerialIoConfig + 0x10, 4, 0xABCDE004),
                             MmioRead(kSerialIoConfig + 0x14, 4, 0x12345678)};
  EXPECT_EQ(board.Mmio(), expected);
}

}  // namespace
