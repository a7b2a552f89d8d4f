// CMOS access through the attribute table: refusals, the two banks, and the
// checksum kept by writes under it.
#include <gtest/gtest.h>

#include <vector>

#include "board/cmos.h"
#include "board_fixture.h"

namespace {

using test::Accesses;
using test::Board;
using test::Expect;

// Entries are compared by position because the order has meaning: the first entry with the
// checksum flags becomes the low byte's location and the second the high byte's.
TEST(CmosAttributeTable, HoldsTheEightyEntriesInTheirOrderWithTheirDefaultsAndFlags) {
  // Index 0x51 appears twice, so a lookup by index could not check both entries. These 36, then
  // 15, 16, 1, 7 and 5 more, make the 80.
  std::vector<uint8_t> order = {0x32, 0x50, 0x60, 0x90, 0x92, 0x97, 0xEF, 0x43, 0x44, 0x45, 0x46, 0x4C,
                                0x4D, 0x4E, 0x4F, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x59, 0x5A,
                                0x5B, 0x5C, 0x5E, 0x58, 0xFB, 0xFC, 0x47, 0xBB, 0x51, 0x41, 0x42, 0x91};
  for (int index = 0x81; index <= 0x8F; ++index) order.push_back(static_cast<uint8_t>(index));
  for (int index = 0xD0; index <= 0xDF; ++index) order.push_back(static_cast<uint8_t>(index));
  order.push_back(0x6B);
  for (int index = 0x61; index <= 0x67; ++index) order.push_back(static_cast<uint8_t>(index));
  order.insert(order.end(), {0x6C, 0x68, 0x69, 0xFE, 0xFF});
  ASSERT_EQ(order.size(), CMOS_ATTRIBUTE_COUNT);

  // The expectation depends on the index alone, so both entries for 0x51 must carry the same
  // default and flags.
  auto expected_default_and_flags = [](uint8_t index) -> std::pair<uint8_t, uint8_t> {
    switch (index) {
      case 0x50: case 0x60: case 0x45: case 0x6B: return {0x01, 0x01};
      case 0x44: return {0xC2, 0x01};
      case 0x4C: return {0x46, 0x01};
      case 0x4F: return {0x80, 0x01};
      case 0x54: case 0x55: case 0x56: case 0x57: return {0x00, 0x03};
      case 0xFE: case 0xFF: return {0x00, 0x07};
      default: return {0x00, 0x01};
    }
  };
  for (size_t entry = 0; entry < order.size(); ++entry) {
    SCOPED_TRACE(testing::Message() << "entry " << entry);
    EXPECT_EQ(CmosAttributeTable[entry].Index, order[entry]);
    const auto [default_value, flags] = expected_default_and_flags(order[entry]);
    EXPECT_EQ(CmosAttributeTable[entry].Default, default_value);
    EXPECT_EQ(CmosAttributeTable[entry].Flags, flags);
  }

  // The nines are values the search should not leave behind, so a field it failed to fill would
  // show.
  CmosChecksumLocations locations{9, 9, 9};
  CmosFindChecksumLocations(&locations);
  EXPECT_EQ(locations.Count, 2);
  EXPECT_EQ(locations.LowIndex, 0xFE);
  EXPECT_EQ(locations.HighIndex, 0xFF);
}

TEST(CmosAccess, RefusesTheClockRegistersAndReachesEachBankThroughItsPorts) {
  struct Case {
    const char *name;
    uint8_t index;
    Accesses expected;
  };
  // The cases sit on both sides of each boundary: 0x0D is refused and 0x0E is not, while 0x7F goes
  // through ports 0x70 and 0x71 and 0x80 through 0x72 and 0x73.
  const std::vector<Case> reads = {
      {"last clock register", 0x0D, {}},
      {"first RAM byte", 0x0E, Expect().Out(0x70, 0x0E).In(0x71, 0x5E).accesses},
      {"top of the standard bank", 0x7F, Expect().Out(0x70, 0x7F).In(0x71, 0x5E).accesses},
      {"bottom of the extended bank", 0x80, Expect().Out(0x72, 0x80).In(0x73, 0x5E).accesses},
      {"top of the extended bank", 0xFF, Expect().Out(0x72, 0xFF).In(0x73, 0x5E).accesses},
  };
  for (const Case &c : reads) {
    SCOPED_TRACE(c.name);
    Board board;
    board.chipset.cmos.Set(c.index, 0x5E);
    // An empty expected sequence marks a refusal, which returns 0xFF without touching a port; the
    // planted 0x5E cannot be mistaken for it.
    EXPECT_EQ(CmosRead(c.index), c.expected.empty() ? 0xFF : 0x5E);
    EXPECT_EQ(board.Ports(), c.expected);
  }

  for (uint8_t index : {0x00, 0x0A, 0x0D}) {
    SCOPED_TRACE(testing::Message() << "write to clock register " << int{index});
    Board board;
    CmosWrite(index, 0x12);
    EXPECT_TRUE(board.Ports().empty());
  }
}

TEST(CmosAccess, AWriteOutsideTheChecksumReadsTheOldByteAndLeavesTheChecksumAlone) {
  struct Case {
    const char *name;
    uint8_t index;
  };
  for (const Case &c : {Case{"entry with flags bit 0", 0x42}, Case{"no entry", 0x20}}) {
    SCOPED_TRACE(c.name);
    Board board;
    board.chipset.cmos.Set(c.index, 0x11);
    // The checksum bytes start at 0x1234, so any adjustment made by the write would be visible in
    // them.
    board.chipset.cmos.Set(0xFE, 0x34);
    board.chipset.cmos.Set(0xFF, 0x12);
    CmosWrite(c.index, 0xA2);
    // The index is sent again before the data write, although the read before it had already
    // selected the same location.
    EXPECT_EQ(board.Ports(), Expect().Out(0x70, c.index).In(0x71, 0x11).Out(0x70, c.index).Out(0x71, 0xA2).accesses);
    EXPECT_EQ(board.chipset.cmos.Get(c.index), 0xA2);
    EXPECT_EQ(board.chipset.cmos.Get(0xFE), 0x34);
    EXPECT_EQ(board.chipset.cmos.Get(0xFF), 0x12);
  }
}

TEST(CmosAccess, AnEntryWithTheRefusalFlagsIsNeverTouched) {
  // The two flag values differ only in bit 0: 0x0B is refused and 0x0A is not, so one matching bit
  // of the refusal mask is not enough.
  const CMOS_ATTRIBUTE entries[] = {{0x30, 0x00, 0x0B}, {0x31, 0x00, 0x0A}};
  const CMOS_ATTRIBUTE_TABLE table = {entries, 2};
  Board board;
  board.chipset.cmos.Set(0x30, 0x77);
  EXPECT_EQ(CmosRead(table, 0x30), 0xFF);
  CmosWrite(table, 0x30, 0x01);
  EXPECT_TRUE(board.Ports().empty());
  EXPECT_EQ(board.chipset.cmos.Get(0x30), 0x77);
  // A refused read gives 0xFF, so the 0x00 shows that location 0x31 was really read.
  EXPECT_EQ(CmosRead(table, 0x31), 0x00) << "0x0A lacks bit 0 of the refusal mask";
}

TEST(CmosChecksum, AWriteUnderTheChecksumMovesItByTheOldValueLessTheNew) {
  // Location 0x20 lies under the checksum (flags bit 0 clear).
  const CMOS_ATTRIBUTE two_bytes[] = {{0x20, 0x00, 0x00}, {0xFE, 0x00, 0x07}, {0xFF, 0x00, 0x07}};
  {
    SCOPED_TRACE("two checksum bytes");
    Board board;
    board.chipset.cmos.Set(0x20, 0x10);
    board.chipset.cmos.Set(0xFE, 0x34);
    board.chipset.cmos.Set(0xFF, 0x12);
    CmosWrite({two_bytes, 3}, 0x20, 0x30);
    // The data byte is written before the checksum is read. Each checksum byte then goes through a
    // full write of its own, old value first, and the high byte is written even though it stays
    // 0x12.
    const Accesses expected = Expect()
                                  .Out(0x70, 0x20).In(0x71, 0x10).Out(0x70, 0x20).Out(0x71, 0x30)
                                  // current checksum, high byte first
                                  .Out(0x72, 0xFF).In(0x73, 0x12).Out(0x72, 0xFE).In(0x73, 0x34)
                                  // 0x1234 + 0x10 - 0x30 = 0x1214: high byte, then low
                                  .Out(0x72, 0xFF).In(0x73, 0x12).Out(0x72, 0xFF).Out(0x73, 0x12)
                                  .Out(0x72, 0xFE).In(0x73, 0x34).Out(0x72, 0xFE).Out(0x73, 0x14)
                                  .accesses;
    EXPECT_EQ(board.Ports(), expected);
    EXPECT_EQ(board.chipset.cmos.Get(0xFF), 0x12);
    EXPECT_EQ(board.chipset.cmos.Get(0xFE), 0x14);
  }
  {
    SCOPED_TRACE("one checksum byte");
    const CMOS_ATTRIBUTE one_byte[] = {{0x20, 0x00, 0x00}, {0x50, 0x00, 0x07}};
    Board board;
    board.chipset.cmos.Set(0x20, 0x03);
    board.chipset.cmos.Set(0x50, 0x05);
    // With a single checksum byte the sum wraps within 8 bits: 5 + 3 - 16 = -8, which is stored as
    // 0xF8.
    CmosWrite({one_byte, 2}, 0x20, 0x10);
    EXPECT_EQ(board.chipset.cmos.Get(0x50), 0xF8) << "0x05 + 0x03 - 0x10, low byte";
    EXPECT_EQ(board.chipset.cmos.Get(0x20), 0x10);
  }
  {
    SCOPED_TRACE("no checksum byte");
    const CMOS_ATTRIBUTE none[] = {{0x20, 0x00, 0x00}};
    Board board;
    // With no checksum entry in the table there is nothing to adjust, so the count stays at index,
    // read, index, write.
    CmosWrite({none, 1}, 0x20, 0x10);
    EXPECT_EQ(board.Ports().size(), 4u) << "only the old byte read and the write";
  }
}

TEST(CmosChecksum, TheWalkTakesTheFirstTwoChecksumEntriesInTableOrder) {
  // An entry counts when its three low flag bits are all set: 0x0F qualifies despite its extra
  // bit, 0x06 does not. The locations are not sorted, so 0x70 comes before 0x60.
  const CMOS_ATTRIBUTE entries[] = {{0x40, 0, 0x01}, {0x70, 0, 0x07}, {0x41, 0, 0x06},
                                    {0x60, 0, 0x0F}, {0x50, 0, 0x07}};
  struct Case {
    const char *name;
    UINTN count;
    CmosChecksumLocations expected;
  };
  for (const Case &c : {Case{"none", 1, {0, 0, 0}}, Case{"one", 2, {1, 0x70, 0}}, Case{"two", 4, {2, 0x70, 0x60}},
                        Case{"a third is ignored", 5, {2, 0x70, 0x60}}}) {
    SCOPED_TRACE(c.name);
    CmosChecksumLocations found{9, 9, 9};
    // The count cuts the same array short, so each case sees a longer prefix: one entry holds no
    // checksum byte, two hold 0x70, and four add 0x60.
    CmosFindChecksumLocations({entries, c.count}, &found);
    EXPECT_EQ(found.Count, c.expected.Count);
    // The indexes are compared only as far as the count says they were found; beyond that the test
    // makes no demand on them.
    if (found.Count >= 1) EXPECT_EQ(found.LowIndex, c.expected.LowIndex);
    if (found.Count == 2) EXPECT_EQ(found.HighIndex, c.expected.HighIndex);
  }
}

}  // namespace
