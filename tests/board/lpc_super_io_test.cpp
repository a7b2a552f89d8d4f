// LPC decode and Super I/O programming against the simulated chipset: the
// exact accesses in their order, and the state the chips are left in.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "board/lpc_super_io.h"
#include "board_fixture.h"

namespace {

using sim::MmioRead;
using sim::MmioWrite;
using test::Accesses;
using test::Board;
using test::Expect;
using test::Pairs;

// The programming tables, written out from the chip documentation.
const Pairs kT1 = {{0x02, 0x88}, {0x24, 0xFE}, {0x25, 0xBE}, {0x28, 0x43}, {0x29, 0x80}, {0x2A, 0x00}, {0x2B, 0xDE},
                   {0x0A, 0x40}, {0x0C, 0x0E}, {0x2C, 0x02}, {0x30, 0x68}, {0x3B, 0x06}, {0x3C, 0x90}, {0x3A, 0x0A},
                   {0x31, 0x1F}, {0x32, 0x00}, {0x33, 0x04}, {0x38, 0xFB}, {0x35, 0xFE}, {0x36, 0x00}, {0x37, 0xFF},
                   {0x39, 0x00}, {0x34, 0x01}, {0x12, 0x4E}, {0x13, 0x16}};
// Differs from kT1 in selecting logical device 0 through 0x07, in leaving out registers 0x2C, 0x12
// and 0x13, and in writing 0xFE to 0x37 where kT1 writes 0xFF. That last value is how a later test
// tells which table reached a chip.
const Pairs kT2 = {{0x02, 0x88}, {0x07, 0x00}, {0x24, 0xFE}, {0x25, 0xBE}, {0x28, 0x43}, {0x29, 0x80},
                   {0x2A, 0x00}, {0x2B, 0xDE}, {0x0A, 0x40}, {0x0C, 0x0E}, {0x30, 0x68}, {0x3B, 0x06},
                   {0x3C, 0x90}, {0x3A, 0x0A}, {0x31, 0x1F}, {0x32, 0x00}, {0x33, 0x04}, {0x38, 0xFB},
                   {0x35, 0xFE}, {0x36, 0x00}, {0x37, 0xFE}, {0x39, 0x00}, {0x34, 0x01}};
// Register 0x07 selects the logical device that the following 0x60, 0x61, 0x70 and 0x30 writes
// apply to, so the pairs cannot be reordered freely. Device 3 gets base 0x3F8 and interrupt 4,
// device 2 gets 0x2F8 and interrupt 3, and device 7 gets 0x0A20. Each is activated through 0x30
// only after its base is set.
const Pairs kT3 = {{0x29, 0xA0}, {0x22, 0x03}, {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04},
                   {0x30, 0x01}, {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01},
                   {0x07, 0x07}, {0x60, 0x0A}, {0x61, 0x20}, {0x30, 0x01}, {0x21, 0x01}, {0x26, 0x00}};
// Here the serial ports are logical devices 1 and 2, and the low byte of each base is written
// before the high one.
const Pairs kT4 = {{0x23, 0x09}, {0x07, 0x01}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01},
                   {0x07, 0x02}, {0x61, 0xF8}, {0x60, 0x02}, {0x70, 0x03}, {0x30, 0x01}};
// The same values as kT7 with the two base bytes in the opposite order. Group B boards use this
// table and group A boards kT7, so a search for the exact pairs can tell them apart.
const Pairs kT5 = {{0x07, 0x03}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01}};
// Puts 0x3F8 with interrupt 4 on logical device 2, where kT5 and kT7 use device 3.
const Pairs kT6 = {{0x07, 0x02}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01}};
const Pairs kT7 = {{0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01}};
// 0xF0 is set while logical device 3 is selected and before 0x30 activates it.
const Pairs kEaSerial = {{0x24, 0x29}, {0x29, 0x1E}, {0x07, 0x03}, {0x60, 0x03},
                         {0x61, 0xF8}, {0x70, 0x04}, {0xF0, 0x82}, {0x30, 0x01}};
// Four global registers cleared through the index port at 0x4E, in the middle of programming the
// chip at 0x2E.
const Pairs kEa4E = {{0x02, 0x00}, {0x24, 0x00}, {0x25, 0x00}, {0x28, 0x00}};
// Logical device 0 gets base 0x3F0, interrupt 6 and, through 0x74, DMA channel 2 before it is
// activated.
const Pairs kEaDevice0 = {{0x07, 0x00}, {0x60, 0x03}, {0x61, 0xF0}, {0x70, 0x06}, {0x74, 0x02}, {0x30, 0x01}};

// The first two are configuration spaces on bus 0, device 0x1F: function 0 at 0xE00F8000 and
// function 2 at 0xE00FA000. kLock is read before decode registers are changed, and kFlush is read
// after each mirror write.
constexpr uint64_t kLpc = 0xE00F8000, kPmc = 0xE00FA000, kLock = 0xFDEF2234, kFlush = 0xFDC73418;

// Step 3 at 0x2E: the entry key, the two ID reads, the exit.
Expect Chip2EProbe(uint8_t id_high, uint8_t id_low, const Pairs &table = {}) {
  Expect expect;
  expect.Out(0x2E, 0x87).Out(0x2E, 0x01).Out(0x2E, 0x55).Out(0x2E, 0x55);
  expect.Out(0x2E, 0x20).In(0x2F, id_high).Out(0x2E, 0x21).In(0x2F, id_low);
  // Writing 0x02 to register 0x02 leaves configuration mode, so the table has to come before it.
  // With an empty table the whole probe is ten accesses: four key bytes, two index and data pairs
  // for the ID, and the exit pair.
  return expect.Table(0x2E, table).Out(0x2E, 0x02).Out(0x2F, 0x02);
}

sim::ChipsetConfig Config(uint16_t host_bridge, std::vector<sim::SuperIoFamily> chips, bool ec = true) {
  sim::ChipsetConfig config;
  config.host_bridge_id = host_bridge;
  config.super_io = std::move(chips);
  config.embedded_controller = ec;
  return config;
}

// Checks the state a table leaves behind and not the writes themselves, so it holds for either
// order of the base bytes.
void ExpectSerialPort(const sim::SuperIoChip &chip, uint8_t ldn, uint16_t base, uint8_t irq) {
  SCOPED_TRACE(testing::Message() << chip.family().name << " logical device " << int{ldn});
  EXPECT_EQ(chip.IoBase(ldn), base);
  EXPECT_EQ(chip.LdnRegister(ldn, sim::super_io::kIrq), irq);
  EXPECT_TRUE(chip.Active(ldn));
}

TEST(PchGeneration, ClassifiesTheLpcBridgeAndKeepsOnlyARecognisedFamily) {
  struct Case {
    uint16_t device_id;
    UINT32 generation;
  };
  // 0xA14C and 0x9D44 lie in gaps between recognised IDs, so a comparison by range would wrongly
  // accept them. 0xFFFF is what a bridge that does not answer reads as.
  for (const Case &c : {Case{0xA141, 1}, Case{0xA2D4, 1}, Case{0xA156, 1}, Case{0x9D41, 2}, Case{0x9D58, 2},
                        Case{0xA14C, 3}, Case{0x9D44, 3}, Case{0xFFFF, 3}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device_id);
    sim::ChipsetConfig config;
    config.lpc_bridge_id = c.device_id;
    Board board(config);
    EXPECT_EQ(PchGeneration(), c.generation);
    // The second call shows the caching: with a recognised family it must add no read, with
    // generation 3 it must read the ID again.
    EXPECT_EQ(PchGeneration(), c.generation);
    // A family is read once and kept; "neither" is asked again each time.
    EXPECT_EQ(board.Mmio().size(), c.generation == 3 ? 2u : 1u);
  }
}

// Every entry of each device ID list is recognised, and its neighbours (one
// up, one down) only when they are entries themselves.
const std::vector<uint16_t> kFamily1 = {
    0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA149, 0xA14A, 0xA14B, 0xA14D,
    0xA14E, 0xA150, 0xA151, 0xA152, 0xA153, 0xA154, 0xA156, 0xA2C0, 0xA2C1, 0xA2C3, 0xA2C4, 0xA2C5,
    0xA2C6, 0xA2C7, 0xA2C8, 0xA2C9, 0xA2CA, 0xA2CE, 0xA2CF, 0xA2D0, 0xA2D1, 0xA2D2, 0xA2D3, 0xA2D4};
// Runs such as 0x9D50 to 0x9D53 make some neighbours entries themselves. The expected result is
// therefore looked up for each ID and not assumed from how the ID was produced.
const std::vector<uint16_t> kFamily2 = {0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E,
                                        0x9D50, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58};
const std::vector<uint16_t> kGroupA = {0x1904, 0x190C, 0x1924, 0x5904, 0x590C, 0x5914};
// No ID is in both groups, so the order in which the tests below ask for group A and group B does
// not affect the result.
const std::vector<uint16_t> kGroupB = {0x1908, 0x190F, 0x1918, 0x191F, 0x5908, 0x590F,
                                       0x5918, 0x591F, 0x3E1F, 0x3E32, 0x3EC2, 0x3ECA};

bool Listed(const std::vector<uint16_t> &list, uint16_t id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// Each entry of both lists and its two neighbours.
std::vector<uint16_t> EntriesAndNeighbours(const std::vector<uint16_t> &first, const std::vector<uint16_t> &second) {
  std::vector<uint16_t> ids;
  for (const std::vector<uint16_t> *list : {&first, &second}) {
    for (uint16_t id : *list) {
      // Adjacent entries yield the same ID more than once: 0xA141 and 0xA142 each produce both.
      // The repeats cost an extra pass and change nothing, because each pass builds its own board.
      for (int delta : {-1, 0, 1}) ids.push_back(static_cast<uint16_t>(id + delta));
    }
  }
  return ids;
}

TEST(PchGeneration, KnowsEveryFamilyEntryAndNoNeighbour) {
  for (uint16_t id : EntriesAndNeighbours(kFamily1, kFamily2)) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sim::ChipsetConfig config;
    config.lpc_bridge_id = id;
    Board board(config);
    // A family found in the previous pass would be returned without reading this board's ID.
    // Setting the cache to 3, the value that is asked again, forces a fresh read.
    PchGenerationCache = 3;
    EXPECT_EQ(PchGeneration(), Listed(kFamily1, id) ? 1u : Listed(kFamily2, id) ? 2u : 3u);
  }
}

TEST(LpcSuperIoInit, KnowsEveryHostBridgeGroupEntryAndNoNeighbour) {
  for (uint16_t id : EntriesAndNeighbours(kGroupA, kGroupB)) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    sim::ChipsetConfig config;
    config.host_bridge_id = id;
    Board board(config);
    ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
    // Past the chip at 0x2E (10 accesses), group A asks the embedded
    // controller and group B the chip at 0x4E; other boards stop.
    const Accesses ports = board.Ports();
    // Guards the iterator arithmetic on the next line, which needs at least the ten accesses of
    // the probe at 0x2E.
    ASSERT_GE(ports.size(), 10u);
    const Accesses after(ports.begin() + 10, ports.end());
    if (Listed(kGroupA, id)) {
      ASSERT_FALSE(after.empty());
      // The status port of the embedded controller is the first thing asked on group A boards; the
      // value read here says it is present.
      EXPECT_EQ(after[0], sim::PortRead(0x66, 1, 0x00));
    } else if (Listed(kGroupB, id)) {
      ASSERT_FALSE(after.empty());
      // 0x55 is the entry key tried first at index port 0x4E on group B boards.
      EXPECT_EQ(after[0], sim::PortWrite(0x4E, 1, 0x55));
    } else {
      // An ID in neither group must cause no port access beyond the first probe, which is what
      // rules out the neighbours.
      EXPECT_TRUE(after.empty());
    }
  }
}

TEST(AcpiBaseInit, MovesTheAcpiBlockTo0x1800WithTheDecodeOffAndMirrorsIt) {
  for (uint16_t lpc_id : {sim::kLpcFamily1, sim::kLpcFamily2, sim::kLpcOther}) {
    SCOPED_TRACE(testing::Message() << std::hex << lpc_id);
    sim::ChipsetConfig config;
    config.lpc_bridge_id = lpc_id;
    Board board(config);
    board.chipset.pm_controller->Preset(0x40, 4, 0x00000501);  // not a 256-byte block: only bit 0 is kept
    // Bit 7 is the decode enable, and bit 2 stands for whatever else the register holds. The
    // expected writes are 0x04 and then 0x84, so the decode goes off and on again while bit 2 is
    // kept.
    board.chipset.pm_controller->Preset(0x44, 1, 0x84);
    ASSERT_EQ(AcpiBaseInit(), EFI_SUCCESS);
    // Only family 2 gets 0x23A0 in the second mirror register; family 1 and unrecognised bridges
    // share 0x23A8.
    const uint32_t control = lpc_id == sim::kLpcFamily2 ? 0x23A0 : 0x23A8;
    // The lock and the controller's vendor ID are read before anything is written. The base
    // changes only between the write that clears the decode bit and the one that sets it, and the
    // mirrors follow once the new base is live. The old low word 0x0501 becomes 0x1801: the new
    // base with bit 0 carried over.
    const Accesses expected = {
        MmioRead(kLpc + 2, 2, lpc_id),    MmioRead(kLock, 4, 0),           MmioRead(kPmc, 2, 0x8086),
        MmioRead(kPmc + 0x44, 1, 0x84),   MmioWrite(kPmc + 0x44, 1, 0x04), MmioRead(kPmc + 0x40, 2, 0x0501),
        MmioWrite(kPmc + 0x40, 2, 0x1801), MmioRead(kPmc + 0x44, 1, 0x04), MmioWrite(kPmc + 0x44, 1, 0x84),
        MmioWrite(0xFDEF27B4, 4, 0x00FC1801), MmioRead(kFlush, 4, 0),    MmioWrite(0xFDEF27B8, 4, control),
        MmioRead(kFlush, 4, 0),
    };
    EXPECT_EQ(board.Mmio(), expected);
    EXPECT_EQ(board.chipset.pm_controller->acpi_base(), 0x1800);
    EXPECT_TRUE(board.chipset.pm_controller->acpi_enabled());
    EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF27B4), 0x00FC1801u);
    EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF27B8), control);
  }
}

TEST(AcpiBaseInit, LeavesALockedChipsetOrAMissingControllerAlone) {
  struct Case {
    const char *name;
    bool locked;
    bool pm_controller;
  };
  for (const Case &c : {Case{"locked", true, true}, Case{"no controller", false, false}}) {
    SCOPED_TRACE(c.name);
    sim::ChipsetConfig config;
    config.decode_locked = c.locked;
    config.pm_controller = c.pm_controller;
    Board board(config);
    EXPECT_EQ(AcpiBaseInit(), EFI_UNSUPPORTED);
    // A refusal has to come before the first write, or the ACPI decode could be left switched off.
    EXPECT_TRUE(board.Writes(sim::Space::Mmio).empty());
  }
}

TEST(LpcSuperIoInit, OnTheDefaultBoardSetsTheAcpiBlockAndTheLpcDecodeInOrder) {
  Board board;
  ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
  // The first two reads find base 0 with only bit 0 set, which counts as unset. The closing OR
  // combines 0x0010 with the ranges and 0x1003 with the enables. Both are already contained in
  // 0x0010 and 0x3C03, so those writes repeat the present values. No lock read and no mirror write
  // goes with them.
  const Accesses expected = {
      // The ACPI base is not set: AcpiBaseInit runs.
      MmioRead(kPmc, 2, 0x8086), MmioRead(kPmc + 0x40, 2, 0x0001),
      MmioRead(kLpc + 2, 2, sim::kLpcFamily1), MmioRead(kLock, 4, 0), MmioRead(kPmc, 2, 0x8086),
      MmioRead(kPmc + 0x44, 1, 0), MmioWrite(kPmc + 0x44, 1, 0), MmioRead(kPmc + 0x40, 2, 0x0001),
      MmioWrite(kPmc + 0x40, 2, 0x1801), MmioRead(kPmc + 0x44, 1, 0), MmioWrite(kPmc + 0x44, 1, 0x80),
      MmioWrite(0xFDEF27B4, 4, 0x00FC1801), MmioRead(kFlush, 4, 0), MmioWrite(0xFDEF27B8, 4, 0x23A8),
      MmioRead(kFlush, 4, 0),
      // Decode ranges and enables, each with its mirror, then the unconditional OR.
      MmioRead(kLpc + 0x80, 2, 0), MmioRead(kLock, 4, 0), MmioWrite(kLpc + 0x80, 2, 0x0010),
      MmioWrite(0xFDEF2770, 2, 0x0010), MmioRead(kFlush, 4, 0),
      MmioRead(kLpc + 0x82, 2, 0), MmioRead(kLock, 4, 0), MmioWrite(kLpc + 0x82, 2, 0x3C03),
      MmioWrite(0xFDEF2774, 2, 0x3C03), MmioRead(kFlush, 4, 0),
      MmioRead(kLpc + 0x80, 2, 0x0010), MmioWrite(kLpc + 0x80, 2, 0x0010),
      MmioRead(kLpc + 0x82, 2, 0x3C03), MmioWrite(kLpc + 0x82, 2, 0x3C03),
      // The host bridge names the board group.
      MmioRead(0xE0000002, 2, sim::kHostBridgeGroupB),
  };
  EXPECT_EQ(board.Mmio(), expected);
  // The range word 0x0010 holds 0 in the COM A field, meaning 0x3F8, and 1 in the COM B field,
  // meaning 0x2F8.
  EXPECT_EQ(board.chipset.lpc_bridge.com_a_base(), 0x3F8);
  EXPECT_EQ(board.chipset.lpc_bridge.com_b_base(), 0x2F8);
  EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF2770), 0x0010u);
  EXPECT_EQ(board.chipset.private_registers.Register(0xFDEF2774), 0x3C03u);
}

TEST(LpcSuperIoInit, SkipsWhatIsAlreadySetAndUnderTheLockOnlyOrsTheDecodeWords) {
  struct Case {
    const char *name;
    bool locked;
    bool pm_controller;
    uint16_t acpi_base;
    uint16_t ranges, enables;  // as firmware before us left them
    // Every memory write expected, in order. Since the comparison is exact, an extra mirror or
    // ACPI write fails the row.
    Accesses writes;
    uint16_t ranges_after, enables_after;
  };
  // The locked rows show the OR at work: 0x0107 | 0x0010 is 0x0117 and 0x000C | 0x1003 is 0x100F.
  // Enables end at 0x1003 and not 0x3C03 there, because the fuller value belongs to the step the
  // lock blocks. A refused or impossible ACPI setup does not make LpcSuperIoInit fail.
  const std::vector<Case> cases = {
      {"all set already", false, true, 0x1800, 0x0010, 0x3C03,
       {MmioWrite(kLpc + 0x80, 2, 0x0010), MmioWrite(kLpc + 0x82, 2, 0x3C03)}, 0x0010, 0x3C03},
      {"locked", true, true, 0, 0x0000, 0x0000,
       {MmioWrite(kLpc + 0x80, 2, 0x0010), MmioWrite(kLpc + 0x82, 2, 0x1003)}, 0x0010, 0x1003},
      {"locked, other bits kept", true, true, 0, 0x0107, 0x000C,
       {MmioWrite(kLpc + 0x80, 2, 0x0117), MmioWrite(kLpc + 0x82, 2, 0x100F)}, 0x0117, 0x100F},
      {"no power-management controller", false, false, 0, 0x0010, 0x3C03,
       {MmioWrite(kLpc + 0x80, 2, 0x0010), MmioWrite(kLpc + 0x82, 2, 0x3C03)}, 0x0010, 0x3C03},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipsetConfig config;
    config.decode_locked = c.locked;
    config.pm_controller = c.pm_controller;
    config.acpi_base = c.acpi_base;
    // A host bridge in neither group ends the work after the chip at 0x2E, so no decode window is
    // opened and the write list holds only the steps under test.
    config.host_bridge_id = sim::kHostBridgeOther;
    Board board(config);
    board.chipset.lpc_bridge.Preset(0x80, 2, c.ranges);
    board.chipset.lpc_bridge.Preset(0x82, 2, c.enables);
    ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
    EXPECT_EQ(board.Writes(sim::Space::Mmio), c.writes);
    EXPECT_EQ(board.chipset.lpc_bridge.io_decode_ranges(), c.ranges_after);
    EXPECT_EQ(board.chipset.lpc_bridge.io_decode_enables(), c.enables_after);
  }
}

// The registers decode as the hardware does (base and address mask); after a
// successful call every port of the request is open and every port open
// before still is.
TEST(LpcGenericDecodeAdd, OpensWidensOrRefusesTheWindowAt0x680) {
  // A register holds the enable in bit 0, the base in bits 15 to 2 and, in bits 23 to 18, a mask
  // of address bits 7 to 2 to ignore. The mask is the window length minus 4: 16 ports at 0x680
  // give 0x000C0681, and 32 ports give 0x001C0681.
  struct Case {
    const char *name;
    std::vector<uint32_t> before;
    UINT32 length;
    EFI_STATUS status;
    std::vector<uint32_t> after;
    bool locked = false;
  };
  // Mask 0x2B over bits 7..2 leaves 0x680..0x68F and 0x6A0..0x6AF among its ports, not 0x690..0x69F.
  constexpr uint32_t kGappedMask = 0x00AC0681;
  // Lengths are rounded up to a multiple of 4 and must then be a power of two, so 5 becomes 8 and
  // 0x7D becomes 0x80, while 12 and 0x30 are refused. 0x680 is aligned to 0x80 but not to 0x100,
  // so a mask for 0x100 ports would open 0x600 to 0x6FF; that request is refused as well. Zero
  // succeeds without a write.
  const std::vector<Case> cases = {
      {"first free register", {0, 0, 0, 0}, 0x10, EFI_SUCCESS, {0x000C0681, 0, 0, 0}},
      {"the largest window at 0x680", {0x000C0201, 0, 0, 0}, 0x80, EFI_SUCCESS, {0x000C0201, 0x007C0681, 0, 0}},
      {"widened, not duplicated", {0x000C0681, 0, 0, 0}, 0x20, EFI_SUCCESS, {0x001C0681, 0, 0, 0}},
      {"already covered", {0, 0x001C0681, 0, 0}, 0x10, EFI_SUCCESS, {0, 0x001C0681, 0, 0}},
      {"covered by a window from below", {0x00FC0601, 0, 0, 0}, 0x20, EFI_SUCCESS, {0x00FC0601, 0, 0, 0}},
      // As the steps do: the first register that overlaps is widened (clean, though the second covers it).
      {"the first overlapping register widened", {0x000C0681, 0x001C0681, 0, 0}, 0x20, EFI_SUCCESS,
       {0x001C0681, 0x001C0681, 0, 0}},
      {"the first of two partial registers widened", {0x000C0681, 0x000C0691, 0, 0}, 0x20, EFI_SUCCESS,
       {0x001C0681, 0x000C0691, 0, 0}},
      // The steps would take 0x670+0x20 as covering it; of the two windows inside the request the first is widened.
      {"the first of two windows inside the request widened", {0x001C0671, 0x00000685, 0x0000068D, 0}, 0x10,
       EFI_SUCCESS, {0x001C0671, 0x000C0681, 0x0000068D, 0}},
      {"5 ports: the steps' 8-port window", {0, 0, 0, 0}, 5, EFI_SUCCESS, {0x00040681, 0, 0, 0}},
      {"0x7D ports: the steps' 0x80-port window", {0, 0, 0, 0}, 0x7D, EFI_SUCCESS, {0x007C0681, 0, 0, 0}},
      {"5 ports beside a disabled register the steps take as covering them", {0x00040680, 0, 0, 0}, 5, EFI_SUCCESS,
       {0x00040680, 0x00040681, 0, 0}},
      {"12 ports are no window", {0, 0, 0, 0}, 12, EFI_INVALID_PARAMETER, {0, 0, 0, 0}},
      // 0x00080681 opens 0x680..0x683 and 0x688..0x68B.
      {"a gapped register inside the request rewritten in place", {0x00080681, 0, 0, 0}, 0x10, EFI_SUCCESS,
       {0x000C0681, 0, 0, 0}},
      {"a disabled register when no free one is left", {0x000C0680, 0x000C0201, 0x000C0301, 0x000C0401}, 0x10,
       EFI_SUCCESS, {0x000C0681, 0x000C0201, 0x000C0301, 0x000C0401}},
      {"a disabled register widened as the steps do", {0x000C0680, 0, 0, 0}, 0x20, EFI_SUCCESS,
       {0x001C0681, 0, 0, 0}},
      // Base 0 but enabled: ports 0..3 are open, so it is not free.
      {"a register open at port 0 is not free", {0x00000001, 0x000C0201, 0x000C0301, 0x000C0401}, 0x10,
       EFI_OUT_OF_RESOURCES, {0x00000001, 0x000C0201, 0x000C0301, 0x000C0401}},
      {"a window inside the request is widened to it", {0, 0x000C0691, 0, 0}, 0x20, EFI_SUCCESS,
       {0, 0x001C0681, 0, 0}},
      {"a window whose base field holds masked bits", {0x001C06A5, 0, 0, 0}, 0x40, EFI_SUCCESS,
       {0x003C0681, 0, 0, 0}},
      // 0x670 with a 0x20 mask decodes 0x660..0x67F: another owner's window, left alone.
      {"a window just below", {0x001C0671, 0, 0, 0}, 0x20, EFI_SUCCESS, {0x001C0671, 0x001C0681, 0, 0}},
      {"a merge that is no window takes a free register", {kGappedMask, 0, 0, 0}, 0x20, EFI_SUCCESS,
       {kGappedMask, 0x001C0681, 0, 0}},
      {"a merge that is no window and no free register", {kGappedMask, 0x000C0201, 0x000C0301, 0x000C0401}, 0x20,
       EFI_OUT_OF_RESOURCES, {kGappedMask, 0x000C0201, 0x000C0301, 0x000C0401}},
      {"a disabled register decodes nothing but is not free", {0x001C0680, 0, 0, 0}, 0x20, EFI_SUCCESS,
       {0x001C0680, 0x001C0681, 0, 0}},
      {"all four busy elsewhere", {0x000C0201, 0x000C0301, 0x000C0401, 0x000C0501}, 0x10, EFI_OUT_OF_RESOURCES,
       {0x000C0201, 0x000C0301, 0x000C0401, 0x000C0501}},
      {"0x100 ports at 0x680 are no window", {0, 0, 0, 0}, 0x100, EFI_INVALID_PARAMETER, {0, 0, 0, 0}},
      {"0x30 ports are no window", {0, 0, 0, 0}, 0x30, EFI_INVALID_PARAMETER, {0, 0, 0, 0}},
      {"no ports: nothing to open", {0, 0, 0, 0}, 0, EFI_SUCCESS, {0, 0, 0, 0}},
      {"longer than a register can decode", {0, 0, 0, 0}, 0x101, EFI_INVALID_PARAMETER, {0, 0, 0, 0}},
      {"locked", {0, 0, 0, 0}, 0x10, EFI_UNSUPPORTED, {0, 0, 0, 0}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipsetConfig config;
    config.decode_locked = c.locked;
    Board board(config);
    for (unsigned i = 0; i < 4; ++i) {
      // The four registers sit at offsets 0x84, 0x88, 0x8C and 0x90 of the LPC bridge and are
      // preset directly, so the trace holds only the call's own accesses.
      board.chipset.lpc_bridge.Preset(static_cast<uint16_t>(0x84 + 4 * i), 4, c.before[i]);
    }
    std::vector<uint16_t> open_before;
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop.
    for (uint32_t port = 0; port <= 0xFFFF; ++port) {
      if (board.chipset.lpc_bridge.GenericDecodes(static_cast<uint16_t>(port)))
        open_before.push_back(static_cast<uint16_t>(port));
    }
    EXPECT_EQ(LpcGenericDecodeAdd(c.length), c.status);
    Accesses expected_writes;
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(i), c.after[i]) << "register " << i;
      // The expected writes follow from the table: a register that keeps its value must not be
      // written, not even with the same value. For refusals and for requests already covered, the
      // list therefore stays empty.
      if (c.after[i] != c.before[i]) {
        expected_writes.push_back(MmioWrite(kLpc + 0x84 + 4 * i, 4, c.after[i]));
        expected_writes.push_back(MmioWrite(0xFDEF2730 + 4 * i, 4, c.after[i]));
      }
    }
    EXPECT_EQ(board.Writes(sim::Space::Mmio), expected_writes);
    // Checked before the status is looked at, so a refused call too must leave each port that was
    // open still open.
    for (const uint16_t port : open_before) EXPECT_TRUE(board.chipset.lpc_bridge.GenericDecodes(port)) << port;
    // After a refusal the requested ports may well be closed, so the check below applies to
    // success only.
    if (c.status != EFI_SUCCESS) continue;
    for (uint32_t port = 0x680; port < 0x680 + c.length; ++port)
      EXPECT_TRUE(board.chipset.lpc_bridge.GenericDecodes(static_cast<uint16_t>(port))) << std::hex << port;
  }
}

TEST(LpcGenericDecodeAdd, ReadsAllFourRegistersThenWritesOneWithItsMirrorAndAFlush) {
  Board board;
  ASSERT_EQ(LpcGenericDecodeAdd(0x10), EFI_SUCCESS);
  // All four registers are read although the first is already free, since a later one might
  // overlap the request. The lock is read only once a register and a value have been chosen,
  // directly before the write.
  const Accesses expected = {
      MmioRead(kLpc + 0x84, 4, 0), MmioRead(kLpc + 0x88, 4, 0), MmioRead(kLpc + 0x8C, 4, 0),
      MmioRead(kLpc + 0x90, 4, 0), MmioRead(kLock, 4, 0),       MmioWrite(kLpc + 0x84, 4, 0x000C0681),
      MmioWrite(0xFDEF2730, 4, 0x000C0681), MmioRead(kFlush, 4, 0),
  };
  EXPECT_EQ(board.Mmio(), expected);
  EXPECT_TRUE(board.Ports().empty());
}

TEST(LpcSuperIoInit, ProgramsTheChipWithId8628At2EAndLeavesItsConfigurationMode) {
  Board board(Config(sim::kHostBridgeOther, {sim::super_io::Chip8628()}));
  ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
  // The table goes between the ID reads and the exit pair, inside the same configuration session.
  // Both ID bytes, 0x86 and 0x28, have to match for that.
  EXPECT_EQ(board.Ports(), Chip2EProbe(0x86, 0x28, kT4).accesses);
  const sim::SuperIoChip &chip = *board.chipset.ChipAt(0x2E);
  ExpectSerialPort(chip, 1, 0x3F8, 4);
  ExpectSerialPort(chip, 2, 0x2F8, 3);
  EXPECT_EQ(chip.Global(0x23), 0x09);
  EXPECT_FALSE(chip.in_config_mode());
}

TEST(LpcSuperIoInit, OnGroupBBoardsFindsTheSerialChipAt4EOr2E) {
  struct Case {
    const char *name;
    std::vector<sim::SuperIoFamily> chips;
    Accesses ports;
    // 0 marks the row without a chip, for which there is no state to check after the port trace.
    uint16_t chip_port;
    uint8_t serial_ldn;
  };
  // The search runs in a fixed order. Key 0x55 goes to 0x4E, and reading 0x55 back there means a
  // chip listens. Otherwise the ID is read at 0x2E, and if that is not 0xF1, key 0x5A is tried at
  // 0x4E with an ID of 0x03 expected. That last attempt ends with 0xA5 whether or not a chip was
  // found.
  const std::vector<Case> cases = {
      {"chip 0xF1 at 0x4E",
       {sim::super_io::ChipF1(0x4E)},
       Chip2EProbe(0xFF, 0xFF).Out(0x4E, 0x55).In(0x4E, 0x55).Out(0x4E, 0x20).In(0x4F, 0xF1).Table(0x4E, kT5).accesses,
       0x4E, 3},
      {"chip 0xF1 at 0x2E",
       {sim::super_io::ChipF1(0x2E)},
       Chip2EProbe(0xF1, 0x00).Out(0x4E, 0x55).In(0x4E, 0xFF).Out(0x2E, 0x20).In(0x2F, 0xF1).Table(0x2E, kT5).accesses,
       0x2E, 3},
      {"chip 0x03 at 0x4E",
       {sim::super_io::Chip03()},
       Chip2EProbe(0xFF, 0xFF)
           .Out(0x4E, 0x55).In(0x4E, 0xFF).Out(0x2E, 0x20).In(0x2F, 0xFF)
           .Out(0x4E, 0x5A).Out(0x4E, 0x20).In(0x4F, 0x03).Table(0x4E, kT6).Out(0x4E, 0xA5)
           .accesses,
       0x4E, 2},
      {"no chip",
       {},
       Chip2EProbe(0xFF, 0xFF)
           .Out(0x4E, 0x55).In(0x4E, 0xFF).Out(0x2E, 0x20).In(0x2F, 0xFF)
           .Out(0x4E, 0x5A).Out(0x4E, 0x20).In(0x4F, 0xFF).Out(0x4E, 0xA5)
           .accesses,
       0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Board board(Config(sim::kHostBridgeGroupB, c.chips));
    ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
    EXPECT_EQ(board.Ports(), c.ports);
    if (c.chip_port == 0) continue;
    ExpectSerialPort(*board.chipset.ChipAt(c.chip_port), c.serial_ldn, 0x3F8, 4);
    // This read goes over the bus, so it follows the comparison of the port trace. A value other
    // than 0xFF shows that the UART's line control register is now decoded at 0x3FB.
    EXPECT_NE(board.machine.bus.Read(sim::Space::Port, 0x3FB, 1), 0xFFu) << "the UART answers now";
  }
}

// LpcGenericDecodeAdd's accesses: the four registers read, the lock, then one
// register written with its mirror and a flush.
Accesses GenericDecodeWrite(const std::vector<uint32_t> &before, unsigned slot, uint32_t value) {
  Accesses accesses;
  // The reads return the state before the call. When a sequence makes two such calls, the second
  // has to be given the value the first one wrote.
  for (unsigned i = 0; i < 4; ++i) accesses.push_back(MmioRead(kLpc + 0x84 + 4 * i, 4, before[i]));
  return test::Expect()
      .Then(accesses)
      .Then({MmioRead(kLock, 4, 0), MmioWrite(kLpc + 0x84 + 4 * slot, 4, value),
             MmioWrite(0xFDEF2730 + 4 * slot, 4, value), MmioRead(kFlush, 4, 0)})
      .accesses;
}

// Earlier firmware opened 0x164C..0x164F for the chip at 0x164E in the last register.
constexpr uint32_t kDecode164E = 0x0000164D;

// The windows are opened before the ports inside them are written: the ports
// and the decode registers form one sequence.
TEST(LpcSuperIoInit, OnGroupABoardsProgramsTheControllersChipsInTheirOrder) {
  sim::ChipsetConfig config = Config(sim::kHostBridgeGroupA, {sim::super_io::Chip55AA(0x164E),
                                                              sim::super_io::ChipEa(), sim::super_io::Chip55AA(0x4E)});
  // Without this window the accesses to 0x164E and 0x164F would not be decoded. Being in the last
  // register, it also leaves the first one free for the window at 0x680.
  config.generic_decode = {0, 0, 0, kDecode164E};
  Board board(config);
  ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
  // The first window covers 0x680 to 0x68F, enough for the write to 0x68C. The chip with ID 0xEA
  // also needs 0x690, one port past that end, so the same register is widened to 0x20 ports before
  // the first write there. Comparing ports alone would miss a window opened too late.
  const Accesses expected =
      Chip2EProbe(0xEA, 0x00)
          .Then({MmioRead(0xE0000002, 2, sim::kHostBridgeGroupA)})
          .In(0x66, 0x00).In(0x62, 0x00)
          .Then(GenericDecodeWrite({0, 0, 0, kDecode164E}, 0, 0x000C0681))
          // The chip at 0x164E.
          .Out(0x164E, 0x55).Out(0x164E, 0x0D).In(0x164F, 0x20).Table(0x164E, kT1).Out(0x164E, 0xAA).Out(0x68C, 0x1F)
          // The chip with ID 0xEA: its window widened to 0x20 ports, then its controller's ports.
          .Out(0x2E, 0x20).In(0x2F, 0xEA)
          .Then(GenericDecodeWrite({0x000C0681, 0, 0, kDecode164E}, 0, 0x001C0681))
          .Out(0x690, 0x06).Out(0x68E, 0x8C).Out(0x68E, 0x9C).Out(0x68E, 0xBC).Out(0x690, 0x07)
          .Table(0x2E, kEaSerial).Out(0x164E, 0x55).Table(0x4E, kEa4E).Out(0x164E, 0xAA).Table(0x2E, kEaDevice0)
          // The chip at 0x4E.
          .Out(0x4E, 0x55).In(0x4E, 0x55).Table(0x4E, kT2).Out(0x164E, 0xAA)
          // Not the chip with ID 0xF4; the serial port answers, so no fallback.
          .Out(0x2E, 0x20).In(0x2F, 0xEA).In(0x3F8, 0x00)
          .accesses;
  // Starts at the first port access, which leaves out the ACPI and decode setup that the tests
  // above already cover.
  EXPECT_EQ(board.SinceFirstPortAccess(), expected);

  EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(0), 0x001C0681u);
  // The second request widened the first window; a second register in use would mean it had been
  // duplicated.
  EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(1), 0u);
  const sim::SuperIoChip &ea = *board.chipset.ChipAt(0x2E);
  ExpectSerialPort(ea, 3, 0x3F8, 4);
  EXPECT_EQ(ea.LdnRegister(3, 0xF0), 0x82);
  EXPECT_EQ(ea.IoBase(0), 0x3F0);
  EXPECT_EQ(ea.LdnRegister(0, 0x70), 0x06);
  // Every controller write reached its port: each was decoded when it was made.
  const std::vector<sim::SuperIoChip::PortWrite> ea_ports = {
      {0x690, 0x06}, {0x68E, 0x8C}, {0x68E, 0x9C}, {0x68E, 0xBC}, {0x690, 0x07}};
  EXPECT_EQ(ea.runtime_writes(), ea_ports);
  const sim::SuperIoChip &chip164e = *board.chipset.ChipAt(0x164E);
  // The single write to 0x68C arrives after 0xAA has taken this chip out of configuration mode,
  // through the window opened just before.
  EXPECT_EQ(chip164e.runtime_writes(), (std::vector<sim::SuperIoChip::PortWrite>{{0x68C, 0x1F}}));
  EXPECT_EQ(chip164e.Global(0x12), 0x4E);
  EXPECT_EQ(chip164e.Global(0x13), 0x16);
  EXPECT_FALSE(chip164e.in_config_mode());
  EXPECT_EQ(board.chipset.ChipAt(0x4E)->LdnRegister(0, 0x37), 0xFE) << "T2, not T1, reached the chip at 0x4E";
}

TEST(LpcSuperIoInit, OnGroupABoardsProgramsTheChipWithIdF4) {
  Board board(Config(sim::kHostBridgeGroupA, {sim::super_io::ChipF4()}));
  ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
  // The ID at 0x2E is read twice after the probe, once to look for 0xEA and once for 0xF4, with
  // the chip at 0x4E tried in between. At 0x164E nothing answers, so neither a table nor the exit
  // byte 0xAA is sent there.
  const Accesses expected = Chip2EProbe(0xF4, 0x00)
                                .In(0x66, 0x00).In(0x62, 0x00)
                                .Out(0x164E, 0x55).Out(0x164E, 0x0D).In(0x164F, 0xFF)
                                .Out(0x2E, 0x20).In(0x2F, 0xF4)
                                .Out(0x4E, 0x55).In(0x4E, 0xFF)
                                .Out(0x2E, 0x20).In(0x2F, 0xF4).Table(0x2E, kT3)
                                .In(0x3F8, 0x00)
                                .accesses;
  EXPECT_EQ(board.Ports(), expected);
  const sim::SuperIoChip &chip = *board.chipset.ChipAt(0x2E);
  ExpectSerialPort(chip, 3, 0x3F8, 4);
  ExpectSerialPort(chip, 2, 0x2F8, 3);
  EXPECT_EQ(chip.IoBase(7), 0x0A20);
  // The window stays at 0x10 ports, because only the chip with ID 0xEA asks for the wider one.
  EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(0), 0x000C0681u);
}

// A controller whose data port does not answer though its status port does.
class DeadDataPort : public sim::Device {
 public:
  // Answers as a port with nothing behind it would, whatever address or width is asked for.
  uint32_t Read(uint64_t, unsigned) override { return 0xFF; }
  void Write(uint64_t, unsigned, uint32_t) override {}
};

TEST(LpcSuperIoInit, OnGroupABoardsWithoutTheControllerStillFallsBackToTheSerialChip) {
  struct Case {
    const char *name;
    bool ec;
    bool dead_data_port;
    uint16_t chip_port;
    Accesses after_probe;
  };
  // The controller counts as absent when its status port reads 0xFF, and then the data port is not
  // touched; a data port reading 0xFF has the same effect. The read of 0x3F8 then decides: 0xFF
  // means no serial port yet, so a chip with ID 0xF1 is looked for at 0x4E first and then at 0x2E.
  const std::vector<Case> cases = {
      {"no controller, chip at 0x2E", false, false, 0x2E,
       Expect().In(0x66, 0xFF).In(0x3F8, 0xFF).Out(0x4E, 0x55).In(0x4E, 0xFF).Out(0x2E, 0x20).In(0x2F, 0xF1)
           .Table(0x2E, kT7).accesses},
      {"no controller, chip at 0x4E", false, false, 0x4E,
       Expect().In(0x66, 0xFF).In(0x3F8, 0xFF).Out(0x4E, 0x55).In(0x4E, 0x55).Out(0x4E, 0x20).In(0x4F, 0xF1)
           .Table(0x4E, kT7).accesses},
      {"controller data port reads 0xFF", true, true, 0x2E,
       Expect().In(0x66, 0x00).In(0x62, 0xFF).In(0x3F8, 0xFF).Out(0x4E, 0x55).In(0x4E, 0xFF).Out(0x2E, 0x20)
           .In(0x2F, 0xF1).Table(0x2E, kT7).accesses},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Board board(Config(sim::kHostBridgeGroupA, {sim::super_io::ChipF1(c.chip_port)}, c.ec));
    DeadDataPort dead;
    // Covers port 0x62 alone, so the status port at 0x66 still answers with 0x00 and only the
    // second check fails.
    if (c.dead_data_port) board.machine.bus.MapPorts(0x62, 1, &dead);
    ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
    // The probe at 0x2E sees the chip's ID only when the chip sits there; for a chip at 0x4E both
    // ID bytes read as all ones.
    const uint8_t id_at_2e = c.chip_port == 0x2E ? 0xF1 : 0xFF;
    const uint8_t id_low_at_2e = c.chip_port == 0x2E ? 0x00 : 0xFF;
    EXPECT_EQ(board.Ports(), Chip2EProbe(id_at_2e, id_low_at_2e).Then(c.after_probe).accesses);
    ExpectSerialPort(*board.chipset.ChipAt(c.chip_port), 3, 0x3F8, 4);
    EXPECT_EQ(board.chipset.lpc_bridge.generic_decode(0), 0u) << "no window without the controller";
    // The bus holds a pointer to this device, which is destroyed before the board because it was
    // declared after it. Unmapping it first leaves no dangling pointer while the board is torn
    // down.
    board.machine.bus.Unmap(&dead);
  }
}

// Whether the chip received the table, pair after pair, through its data port.
bool TableWritten(const sim::SuperIoChip &chip, const Pairs &table) {
  std::vector<std::pair<uint8_t, uint8_t>> written;
  for (const auto &write : chip.data_writes()) written.emplace_back(write.reg, write.value);
  // Looks for the table as one unbroken run, so writes before or after it are allowed but a
  // missing, changed or reordered pair is not.
  return std::search(written.begin(), written.end(), table.begin(), table.end()) != written.end();
}

// Each chip is programmed for its own ID and for no neighbour of it: each ID
// byte one up or down, and a two-byte ID with either byte alone right.
TEST(LpcSuperIoInit, ProgramsEachChipForItsIdAndNoNeighbours) {
  struct Check {
    const char *name;
    uint16_t host_bridge;
    sim::SuperIoFamily family;
    uint8_t id_register;
    std::vector<uint8_t> id;  // at id_register, id_register + 1
    const Pairs *table;
    // Only the chip at 0x164E replaces the default, since its ports lie outside the fixed ranges
    // and need a window of their own.
    std::vector<uint32_t> generic_decode = {0, 0, 0, 0};
  };
  const std::vector<Check> checks = {
      {"0x86 0x28 at 0x2E", sim::kHostBridgeOther, sim::super_io::Chip8628(), 0x20, {0x86, 0x28}, &kT4},
      {"0x20 at 0x164E", sim::kHostBridgeGroupA, sim::super_io::Chip55AA(0x164E), 0x0D, {0x20}, &kT1,
       {0, 0, 0, kDecode164E}},
      {"0xEA at 0x2E", sim::kHostBridgeGroupA, sim::super_io::ChipEa(), 0x20, {0xEA}, &kEaSerial},
      {"0xF4 at 0x2E", sim::kHostBridgeGroupA, sim::super_io::ChipF4(), 0x20, {0xF4}, &kT3},
      {"0xF1 at 0x4E, group B", sim::kHostBridgeGroupB, sim::super_io::ChipF1(0x4E), 0x20, {0xF1}, &kT5},
      {"0xF1 at 0x2E, group B", sim::kHostBridgeGroupB, sim::super_io::ChipF1(0x2E), 0x20, {0xF1}, &kT5},
      {"0x03 at 0x4E, group B", sim::kHostBridgeGroupB, sim::super_io::Chip03(), 0x20, {0x03}, &kT6},
      {"0xF1 at 0x4E, group A", sim::kHostBridgeGroupA, sim::super_io::ChipF1(0x4E), 0x20, {0xF1}, &kT7},
      {"0xF1 at 0x2E, group A", sim::kHostBridgeGroupA, sim::super_io::ChipF1(0x2E), 0x20, {0xF1}, &kT7},
  };
  for (const Check &check : checks) {
    // The correct ID comes first as the positive case. A one-byte ID such as 0xEA then gains 0xE9
    // and 0xEB. The pair 0x86 0x28 gains 85 28, 87 28, 86 27 and 86 29.
    std::vector<std::vector<uint8_t>> ids = {check.id};
    for (size_t byte = 0; byte < check.id.size(); ++byte) {
      for (int delta : {-1, 1}) {
        std::vector<uint8_t> id = check.id;
        id[byte] = static_cast<uint8_t>(id[byte] + delta);
        ids.push_back(id);
      }
    }
    // Adds 0x86 0x20, a right first byte with a second byte further from the expected one than the
    // neighbours are.
    if (check.id.size() == 2) ids.push_back({check.id[0], 0x20});
    for (const std::vector<uint8_t> &id : ids) {
      SCOPED_TRACE(testing::Message() << check.name << ": chip answering " << std::hex << int{id[0]} << " "
                                      << (id.size() > 1 ? int{id[1]} : 0));
      sim::SuperIoFamily family = check.family;
      // Only the ID registers change. The chip keeps its ports and entry keys, so a table that
      // fails to arrive can be put down to the ID.
      for (size_t byte = 0; byte < id.size(); ++byte) family.global_registers[check.id_register + byte] = id[byte];
      sim::ChipsetConfig config = Config(check.host_bridge, {family});
      std::copy(check.generic_decode.begin(), check.generic_decode.end(), config.generic_decode.begin());
      Board board(config);
      ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
      // One comparison covers both directions: the table must arrive for the exact ID and must not
      // arrive for the others.
      EXPECT_EQ(TableWritten(*board.chipset.ChipAt(family.index_port), *check.table), id == check.id);
    }
  }
}

TEST(LpcSuperIoInit, OnOtherBoardsStopsAfterTheChipAt2E) {
  // The same chip at 0x4E is found on group A and group B boards, so its being left alone here
  // comes from the host bridge ID and not from the chip.
  Board board(Config(sim::kHostBridgeOther, {sim::super_io::ChipF1(0x4E)}));
  ASSERT_EQ(LpcSuperIoInit(), EFI_SUCCESS);
  EXPECT_EQ(board.Ports(), Chip2EProbe(0xFF, 0xFF).accesses);
  EXPECT_FALSE(board.chipset.ChipAt(0x4E)->Active(3));
}

}  // namespace
