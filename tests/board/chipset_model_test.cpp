// The chipset's device models on their own: the behaviour the driver's
// bring-up relies on, as the hardware shows it.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace {

using test::Board;

// The port helpers go through the machine's bus instead of calling a device, so a result can
// depend on what the LPC bridge decodes at that moment as well as on the device's own state.
uint32_t In(Board &board, uint16_t port) { return board.machine.bus.Read(sim::Space::Port, port, 1); }
void Out(Board &board, uint16_t port, uint8_t value) { board.machine.bus.Write(sim::Space::Port, port, 1, value); }

// Configuration space gives each device 0x8000 bytes and each function 0x1000: 0xE0000000 + 31 *
// 0x8000 = 0xE00F8000, bus 0, device 31, function 0.
constexpr uint64_t kLpc = 0xE00F8000;
// COM A at 0x3F8, COM B at 0x2F8; both, the keyboard and embedded controllers
// and the configuration ports 0x2E and 0x4E decoded.
void OpenLpcDecode(Board &board) {
  // Each COM port has its own selector field, where 0 means 0x3F8 and 1 means 0x2F8. In 0x0010 the
  // low field is 0 for COM A and the field at bit 4 is 1 for COM B.
  board.machine.bus.Write(sim::Space::Mmio, kLpc + 0x80, 2, 0x0010);
  // 0x3C03 splits into 0x3000 for the two configuration ports, 0x0C00 for the keyboard and
  // embedded controllers, and 0x0003 for the two COM ports.
  board.machine.bus.Write(sim::Space::Mmio, kLpc + 0x82, 2, 0x3C03);
}

// The steps share one UART, so their order counts: the interrupt checks expect the FIFO bits 0xC0
// that the earlier write to register 2 turned on.
TEST(Uart16550Model, BanksTheDivisorBehindDlabAndReportsFifosAndInterruptsInIir) {
  sim::Uart16550 uart;
  uart.Write(3, 1, 0x80);
  // With DLAB set, registers 0 and 1 hold the divisor: 0x000C is 12, and 115200 / 12 = 9600 baud.
  uart.Write(0, 1, 0x0C);
  uart.Write(1, 1, 0x00);
  // Bit 7 is clear in 0x1B, so this write also hides the divisor again and the next access to
  // register 1 reaches IER.
  uart.Write(3, 1, 0x1B);  // 8 bits, even parity, 1 stop
  EXPECT_EQ(uart.baud_rate(), 9600u);
  EXPECT_EQ(uart.frame_format(), "8E1");
  EXPECT_EQ(uart.Read(1, 1), 0x00u) << "IER, not DLM, with DLAB clear";
  EXPECT_EQ(uart.Read(2, 1), 0x01u);
  uart.Write(2, 1, 0x07);
  EXPECT_EQ(uart.Read(2, 1), 0xC1u) << "FIFOs on, nothing pending";

  uart.Write(1, 1, 0x02);  // THRE interrupt: raised at once, cleared by reading IIR
  EXPECT_EQ(uart.Read(2, 1), 0xC2u);
  EXPECT_EQ(uart.Read(2, 1), 0xC1u);

  uart.Write(1, 1, 0x01);
  uart.Receive({0x41});
  EXPECT_EQ(uart.Read(2, 1), 0xC4u) << "received data outranks THRE";
  EXPECT_EQ(uart.Read(5, 1) & 0x01, 0x01u);
  EXPECT_EQ(uart.Read(0, 1), 0x41u);
  // 0x60 is THRE and TEMT alone: reading register 0 took the only received byte, so the data-ready
  // bit has gone.
  EXPECT_EQ(uart.Read(5, 1), 0x60u);

  uart.Write(0, 1, 'x');
  EXPECT_EQ(uart.transmitted(), std::vector<uint8_t>{'x'});
  // In loopback a sent byte comes back through the receiver and does not reach the line, which is
  // why the transmitted list still holds only the 'x'.
  uart.Write(4, 1, 0x10);  // loopback
  uart.Write(0, 1, 'y');
  EXPECT_EQ(uart.Read(0, 1), static_cast<uint32_t>('y'));
  EXPECT_EQ(uart.transmitted().size(), 1u);
}

// IIR's FIFO bits by part: a 16550A reports FCR's enable in bits 7:6, a 16450
// has no FIFOs, a 16750 reports its 64-byte mode (set only with DLAB) in bit 5.
TEST(Uart16550Model, IirReportsTheFifosEachPartHas) {
  using Model = sim::Uart16550::Model;
  // The three bytes are the IIR values expected after each FCR write in turn; rx_depth is how many
  // of 100 received bytes the part keeps.
  struct Case {
    Model model;
    uint8_t after_enable, after_64_without_dlab, after_64_with_dlab;
    size_t rx_depth;
  };
  for (const Case &c : {Case{Model::Uart16450, 0x01, 0x01, 0x01, 1}, Case{Model::Uart16550A, 0xC1, 0xC1, 0xC1, 16},
                        Case{Model::Uart16750, 0xC1, 0xC1, 0xE1, 64}}) {
    SCOPED_TRACE(static_cast<int>(c.model));
    sim::Uart16550 uart(1, c.model);
    EXPECT_EQ(uart.Read(2, 1), 0x01u);
    uart.Write(2, 1, 0x07);
    EXPECT_EQ(uart.Read(2, 1), c.after_enable);
    // 0x21 asks for the FIFOs (bit 0) and the 64-byte mode (bit 5). DLAB is still clear here, so
    // even the 16750 must ignore bit 5 and stay at 0xC1.
    uart.Write(2, 1, 0x21);
    EXPECT_EQ(uart.Read(2, 1), c.after_64_without_dlab);
    uart.Write(3, 1, 0x80);
    uart.Write(2, 1, 0x21);
    // DLAB is closed again before IIR is read, so the 16750's 0xE1 (0xC1 plus bit 5) shows that
    // the mode outlasts the DLAB window in which it was set.
    uart.Write(3, 1, 0x03);
    EXPECT_EQ(uart.Read(2, 1), c.after_64_with_dlab);
    // One hundred bytes overrun even the largest FIFO, so the count left is the part's depth: 1,
    // 16 or 64.
    uart.Receive(std::vector<uint8_t>(100, 0x55));
    EXPECT_EQ(uart.state().rx.size(), c.rx_depth);
    uart.Write(2, 1, 0x00);
    EXPECT_EQ(uart.Read(2, 1), 0x01u) << "FIFOs off";
  }
}

// A new UART starts with divisor 0, so the byte written first has no clock to leave on and is
// held, not lost.
TEST(Uart16550Model, WithDivisorZeroBytesWaitForABitClock) {
  sim::Uart16550 uart;
  uart.Write(0, 1, 'a');
  EXPECT_TRUE(uart.transmitted().empty());
  EXPECT_EQ(uart.Read(5, 1) & 0x60, 0u) << "THRE and TEMT clear while the byte waits";
  uart.Write(3, 1, 0x80);
  // DLAB is set, so this 1 goes to the divisor and is not a second byte to send. The divisor is no
  // longer zero, which releases the waiting 'a'.
  uart.Write(0, 1, 1);
  EXPECT_EQ(uart.transmitted(), std::vector<uint8_t>{'a'});
}

TEST(Uart16550Model, FourByteSpacingPutsEachRegisterInTheLowByteOfADword) {
  sim::Uart16550 uart(4);
  // Offset 0x0C is register 3 at four-byte spacing. The value has DLAB set, so the write to offset
  // 0 that follows lands in the divisor and sends nothing.
  uart.Write(0x0C, 4, 0x83);
  uart.Write(0x00, 4, 0x01);
  EXPECT_EQ(uart.Read(0x0C, 4), 0x83u);
  EXPECT_EQ(uart.Read(0x03, 1), 0u) << "between registers";
  // Changing the spacing moves the registers but keeps their contents: register 3 is now found at
  // offset 3, still holding 0x83.
  uart.set_stride(1);
  EXPECT_EQ(uart.Read(3, 1), 0x83u);
}

TEST(CmosRtcModel, ServesBothBanksAndTheClockRegistersSideEffects) {
  Board board;
  Out(board, 0x70, 0x8E);  // NMI masked, location 0x0E
  Out(board, 0x71, 0x11);
  // The same byte selects another location here: port 0x70 takes bit 7 as the NMI mask and leaves
  // 0x0E, while port 0x72 keeps it as part of the location, 0x8E.
  Out(board, 0x72, 0x8E);
  Out(board, 0x73, 0x22);
  EXPECT_EQ(board.chipset.cmos.Get(0x0E), 0x11);
  EXPECT_EQ(board.chipset.cmos.Get(0x8E), 0x22);
  EXPECT_TRUE(board.chipset.cmos.nmi_masked());
  Out(board, 0x72, 0x0E);
  EXPECT_EQ(In(board, 0x73), 0x11u) << "bit 7 of the second index clear: the standard bank";
  Out(board, 0x73, 0x33);
  EXPECT_EQ(board.chipset.cmos.Get(0x0E), 0x33);
  EXPECT_EQ(board.chipset.cmos.Get(0x8E), 0x22);

  // The flags are planted directly in the model, so the first port read can show them and the
  // second can show that reading cleared them.
  board.chipset.cmos.Set(0x0C, 0xE0);
  Out(board, 0x70, 0x0C);
  EXPECT_EQ(In(board, 0x71), 0xE0u);
  EXPECT_EQ(In(board, 0x71), 0x00u) << "register C clears on read";
  Out(board, 0x70, 0x0D);
  Out(board, 0x71, 0x00);
  EXPECT_EQ(In(board, 0x71), 0x80u) << "register D is read-only";
}

TEST(PcieModel, AbsentFunctionsReadAllOnesAndIdsCannotBeWritten) {
  sim::ChipsetConfig config;
  // Address 0xE00FA000, read below, is function 2 of device 31: 0xE00F8000 + 2 * 0x1000. Without
  // this setting the function would be present and the read would not give all ones.
  config.pm_controller = false;
  Board board(config);
  sim::IoBus &bus = board.machine.bus;
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xE00FA000, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xE0000000, 4), 0x19188086u);
  bus.Write(sim::Space::Mmio, 0xE0000000, 4, 0);
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xE0000000, 4), 0x19188086u);
  // Writing all ones shows which bits exist: 0x00FC0000 is the mask, 0xFFFC the base and bit 0 the
  // enable, together 0x00FCFFFD.
  bus.Write(sim::Space::Mmio, 0xE00F8084, 4, 0xFFFFFFFF);
  EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(0), 0x00FCFFFDu) << "mask, base and enable bits only";
}

// A generic decode register opens the ports its base and address mask select.
TEST(PcieModel, AGenericDecodeRegisterOpensThePortsOfItsBaseAndMask) {
  auto ports = [](uint16_t first, uint16_t count) {
    std::vector<uint16_t> list;
    for (uint16_t i = 0; i < count; ++i) list.push_back(static_cast<uint16_t>(first + i));
    return list;
  };
  // The port lists are compared in order, so the lower stretch has to be passed first.
  auto both = [](std::vector<uint16_t> a, const std::vector<uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *name;
    uint32_t value;
    std::vector<uint16_t> ports;
  };
  // Mask bits 23..18 switch off the comparison of address bits 7..2. In 0x001C0671 bits 4..2 are
  // ignored, so base 0x670 gives 0x660..0x67F. In 0x002C0671 bits 5, 3 and 2 are ignored but bit 4
  // must be set, which leaves 0x650..0x65F and 0x670..0x67F.
  const std::vector<Case> cases = {
      {"16 ports at 0x680", 0x000C0681, ports(0x680, 0x10)},
      {"4 ports, the smallest window", 0x00000681, ports(0x680, 4)},
      {"a base inside its window: the masked bits are not compared", 0x001C0671, ports(0x660, 0x20)},
      {"a mask with a gap opens two stretches", 0x002C0671, both(ports(0x650, 0x10), ports(0x670, 0x10))},
      {"not enabled", 0x000C0680, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    // Offset 0x88 is the second of the generic registers, index 1; register 0 at 0x84 must stay
    // empty.
    board.machine.bus.Write(sim::Space::Mmio, 0xE00F8088, 4, c.value);
    EXPECT_EQ(board.chipset.lpc_bridge.GenericDecodePorts(1), c.ports);
    EXPECT_TRUE(board.chipset.lpc_bridge.GenericDecodePorts(0).empty());
  }
}

// Behind the LPC bridge a device sees only what the bridge decodes at the
// moment of the access: the rest is dropped, writes lost and reads all ones.
TEST(LpcBusModel, DevicesSeeOnlyThePortsTheBridgeDecodesNow) {
  sim::ChipsetConfig config;
  config.super_io = {sim::super_io::ChipEa(), sim::super_io::Chip03()};
  config.legacy_uart = sim::LegacyUartWiring::Fixed;
  Board board(config);
  sim::IoBus &bus = board.machine.bus;
  const sim::SuperIoChip &ea = *board.chipset.ChipAt(0x2E);
  const sim::SuperIoChip &chip4e = *board.chipset.ChipAt(0x4E);

  // Nothing decoded at reset.
  Out(board, 0x2E, 0x20);
  EXPECT_EQ(In(board, 0x2F), 0xFFu) << "a chip strapped into configuration mode, not decoded";
  Out(board, 0x4E, 0x5A);
  EXPECT_EQ(In(board, 0x3FB), 0xFFu);
  EXPECT_EQ(In(board, 0x66), 0xFFu);
  Out(board, 0x690, 0x06);
  EXPECT_TRUE(ea.runtime_writes().empty());

  // Each enable opens its own ports only.
  bus.Write(sim::Space::Mmio, kLpc + 0x82, 2, 0x1000);
  // The index is sent again because the earlier one was dropped before it reached the chip.
  Out(board, 0x2E, 0x20);
  EXPECT_EQ(In(board, 0x2F), 0xEAu);
  EXPECT_FALSE(chip4e.in_config_mode()) << "its key was lost";
  EXPECT_EQ(In(board, 0x66), 0xFFu);
  // This write replaces the whole enable register: 0x2000 opens 0x4E, 0x0800 opens the embedded
  // controller, and the 0x1000 that held 0x2E open is gone.
  bus.Write(sim::Space::Mmio, kLpc + 0x82, 2, 0x2800);
  Out(board, 0x4E, 0x5A);
  EXPECT_TRUE(chip4e.in_config_mode());
  EXPECT_EQ(In(board, 0x2F), 0xFFu) << "0x2E closed again";
  EXPECT_EQ(In(board, 0x66), 0x00u) << "the embedded controller";

  // COM A follows the ranges register.
  bus.Write(sim::Space::Mmio, kLpc + 0x82, 2, 0x0001);
  // 0x3FB is COM A's base 0x3F8 plus 3, the line control register.
  Out(board, 0x3FB, 0x03);
  EXPECT_EQ(board.chipset.legacy_uart.state().lcr, 0x03);
  bus.Write(sim::Space::Mmio, kLpc + 0x80, 2, 0x0001);  // COM A at 0x2F8
  // COM A has moved to 0x2F8, so this byte is lost, and the UART must still hold the earlier 0x03.
  Out(board, 0x3FB, 0x1B);
  EXPECT_EQ(In(board, 0x3FB), 0xFFu);
  EXPECT_EQ(board.chipset.legacy_uart.state().lcr, 0x03);

  // A generic range opens what its base and mask select, nothing beside.
  bus.Write(sim::Space::Mmio, kLpc + 0x84, 4, 0x000C0681);  // 0x680..0x68F
  Out(board, 0x68E, 0x8C);
  Out(board, 0x690, 0x06);
  bus.Write(sim::Space::Mmio, kLpc + 0x84, 4, 0x001C0681);  // 0x680..0x69F
  Out(board, 0x690, 0x07);
  EXPECT_EQ(In(board, 0x690), 0x07u);
  // Both writes of 0x06 to port 0x690 are missing: one came before any range was open, the other
  // while the window ended at 0x68F.
  const std::vector<sim::SuperIoChip::PortWrite> reached = {{0x68E, 0x8C}, {0x690, 0x07}};
  EXPECT_EQ(ea.runtime_writes(), reached);
}

TEST(PcieModel, TheSerialIoUartFollowsItsBarAndTheSpacingRegister) {
  Board board;
  sim::IoBus &bus = board.machine.bus;
  // Offset 0x10 is the function's first BAR. Moving it to 0xFE050000 puts register 3 at
  // 0xFE05000C, as the registers are still four bytes apart.
  bus.Write(sim::Space::Mmio, 0xE00C8010, 4, 0xFE050000);
  bus.Write(sim::Space::Mmio, 0xFE05000C, 4, 0x03);
  EXPECT_EQ(board.chipset.serial_io_uart.state().lcr, 0x03);
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xFE03000C, 4), 0xFFFFFFFFu) << "no longer at the old base";
  bus.Write(sim::Space::Mmio, 0xE00C8004, 2, 0);  // memory decoding off
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xFE05000C, 4), 0xFFFFFFFFu);
  bus.Write(sim::Space::Mmio, 0xE00C8004, 2, 2);
  // This write changes the spacing from four bytes to one, so register 3 moves from offset 0x0C to
  // 3 and keeps its 0x03.
  bus.Write(sim::Space::Mmio, 0xFDCB0618, 4, 0x4);
  EXPECT_EQ(bus.Read(sim::Space::Mmio, 0xFE050003, 1), 0x03u) << "one register every byte";
}

TEST(PrivateRegisterModel, TheLockIsWriteOnceAndFreezesTheMirrors) {
  Board board;
  sim::IoBus &bus = board.machine.bus;
  // A known value goes in before the lock, so the later 0x0077 can be told apart as dropped.
  bus.Write(sim::Space::Mmio, 0xFDEF2770, 2, 0x0010);
  bus.Write(sim::Space::Mmio, 0xFDEF2234, 4, 0x80000000);
  // Writing 0 after the lock bit must not unlock the registers again.
  bus.Write(sim::Space::Mmio, 0xFDEF2234, 4, 0);
  EXPECT_TRUE(board.chipset.private_registers.locked());
  bus.Write(sim::Space::Mmio, 0xFDEF2770, 2, 0x0077);
  bus.Write(sim::Space::Mmio, 0xFDEF2730, 4, 0x000C0681);
  EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF2770), 0x0010u);
  EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF2730), 0u);
  // Only the access matters here: the model counts the read, and the value is discarded.
  bus.Read(sim::Space::Mmio, 0xFDC73418, 4);
  EXPECT_EQ(board.chipset.private_registers.flush_reads(), 1u);
}

TEST(SuperIoModel, IgnoresDataOutsideConfigurationModeAndKeepsRegistersPerLogicalDevice) {
  sim::ChipsetConfig config;
  config.super_io = {sim::super_io::Chip8628()};
  Board board(config);
  OpenLpcDecode(board);
  const sim::SuperIoChip &chip = *board.chipset.ChipAt(0x2E);
  Out(board, 0x2E, 0x07);
  Out(board, 0x2F, 0x01);
  EXPECT_EQ(In(board, 0x2F), 0xFFu) << "silent without the key";
  EXPECT_TRUE(chip.data_writes().empty());

  // A broken key, then a whole one.
  for (uint8_t key : {0x87, 0x01, 0x55, 0x87, 0x01, 0x55, 0x55}) Out(board, 0x2E, key);
  // The first three bytes match the key but 0x87 arrives where the last 0x55 belongs, so matching
  // has to start over and accept the four bytes that follow.
  ASSERT_TRUE(chip.in_config_mode());
  EXPECT_EQ(In(board, 0x2E), 0x55u) << "the key's last byte is latched";
  Out(board, 0x2E, 0x20);
  EXPECT_EQ(In(board, 0x2F), 0x86u);
  Out(board, 0x2F, 0x00);
  EXPECT_EQ(In(board, 0x2F), 0x86u) << "the chip ID is read-only";

  // COM1 in logical device 1, its base register in device 2 differs.
  for (auto [reg, value] : test::Pairs{{0x07, 1}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 4}, {0x07, 2}, {0x60, 0x02}}) {
    // Register 0x07 selects the logical device that the following registers belong to. Device 2
    // gets only its high base byte, so its base reads 0x0200 and device 1 keeps 0x3F8.
    Out(board, 0x2E, reg);
    Out(board, 0x2F, value);
  }
  EXPECT_EQ(chip.IoBase(1), 0x3F8);
  EXPECT_EQ(chip.IoBase(2), 0x0200);
  EXPECT_EQ(In(board, 0x3FB), 0xFFu) << "the serial port answers only once active";
  // Device 2 is still selected, so device 1 has to be chosen again before register 0x30 activates
  // it.
  Out(board, 0x2E, 0x07);
  Out(board, 0x2F, 1);
  Out(board, 0x2E, 0x30);
  Out(board, 0x2F, 1);
  EXPECT_EQ(In(board, 0x3FB), 0x00u);

  Out(board, 0x2E, 0x02);
  Out(board, 0x2F, 0x02);
  EXPECT_FALSE(chip.in_config_mode());
  Out(board, 0x2E, 0x30);
  Out(board, 0x2F, 0);
  EXPECT_TRUE(chip.Active(1)) << "ignored after the exit";
}

TEST(SuperIoModel, KeyChipsLeaveWithTheirExitKey) {
  struct Case {
    sim::SuperIoFamily family;
    uint8_t key, exit;
  };
  for (const Case &c : {Case{sim::super_io::ChipF1(0x4E), 0x55, 0xAA}, Case{sim::super_io::Chip03(), 0x5A, 0xA5}}) {
    SCOPED_TRACE(c.family.name);
    sim::ChipsetConfig config;
    config.super_io = {c.family};
    Board board(config);
    OpenLpcDecode(board);
    // Each chip is first offered the key of the other, so a model that took any key would fail
    // here.
    Out(board, 0x4E, c.key == 0x55 ? 0x5A : 0x55);
    EXPECT_EQ(In(board, 0x4E), 0xFFu) << "another chip's key";
    Out(board, 0x4E, c.key);
    Out(board, 0x4E, 0x20);
    EXPECT_EQ(In(board, 0x4F), c.family.global_registers.at(0x20));
    Out(board, 0x4E, c.exit);
    EXPECT_EQ(In(board, 0x4F), 0xFFu);
  }
}

TEST(EmbeddedControllerModel, ReadsAndWritesItsSpaceThroughTheCommandPort) {
  Board board;
  OpenLpcDecode(board);
  // Command 0x81 writes: the location and then the value follow through data port 0x62. Command
  // 0x80 below reads: only the location follows, and the answer is fetched from the same port.
  Out(board, 0x66, 0x81);
  Out(board, 0x62, 0x10);
  Out(board, 0x62, 0x5A);
  EXPECT_EQ(board.chipset.embedded_controller->Space(0x10), 0x5A);
  Out(board, 0x66, 0x80);
  Out(board, 0x62, 0x10);
  EXPECT_EQ(In(board, 0x66) & 0x01, 0x01u) << "OBF";
  EXPECT_EQ(In(board, 0x62), 0x5Au);
  EXPECT_EQ(In(board, 0x66) & 0x01, 0x00u);
  // The fault holds status at 0x02, so code that waits for the input buffer to empty needs a limit
  // of its own.
  board.chipset.embedded_controller->faults.hung = true;
  EXPECT_EQ(In(board, 0x66), 0x02u) << "IBF stuck";
}

}  // namespace
