// The event log area: the rescan and the append, over the board's log area.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"
#include "support/bytes.h"
#include "tcg_log/event_log.h"

namespace {

using sim::layout::kTcgLogAreaBase;

// Drives the log scan and the append directly, with no TPM command or SMI involved, and compares
// their bookkeeping with the bytes in simulated memory. Both work on the shared TcgServiceState:
// Lasa and Laml bound the area, LogBytesUsed says where the next record goes and LastEventAddress
// where the newest one starts. Records planted through the simulator's log object or by raw writes
// are picked up by a rescan. A record takes 32 header bytes plus EventSize data bytes, and the
// expected offsets follow from that.
TCG_PCR_EVENT_HDR Header(UINT32 pcr, UINT32 size, UINT8 digest_byte = 0x11) {
  TCG_PCR_EVENT_HDR header{};
  header.PCRIndex = pcr;
  header.EventType = 0x0D;
  std::memset(header.Digest, digest_byte, sizeof(header.Digest));
  header.EventSize = size;
  return header;
}

// TcgServiceState is global and outlives a test, so SetUp restores the full 64 KiB area after
// tests that shrink or remove it. The log member must stay below the machine, whose memory it is
// built on.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Erase();
    TcgServiceState.TcpaTable.Lasa = kTcgLogAreaBase;
    TcgServiceState.TcpaTable.Laml = 0x10000;
  }
  void Scan() { TcgLogFindLastEvent(); }
  UINT64 used() const { return TcgServiceState.LogBytesUsed; }
  UINT64 last() const { return TcgServiceState.LastEventAddress; }

  sim::Machine machine;
  sim::TcgLogArea log{machine.memory, kTcgLogAreaBase, 0x10000};
};

// With no record the last address is 0, not the area's base, because the base is a valid answer:
// it is what the first append yields. That append uses 32 + 3 = 35 bytes, and the erased 0xFF
// bytes behind it already read as the end marker.
TEST_F(EventLogTest, ScanOfAnEmptyAreaAndTheFirstAppend) {
  Scan();
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(last(), 0u);
  const TCG_PCR_EVENT_HDR header = Header(0, 3);
  const UINT8 data[3] = {1, 2, 3};
  ASSERT_EQ(TcgLogAppendEvent(&header, data), EFI_SUCCESS);
  EXPECT_EQ(last(), kTcgLogAreaBase);
  EXPECT_EQ(used(), 35u);
  EXPECT_EQ(machine.memory.Read32(kTcgLogAreaBase + 35), 0xFFFFFFFFu) << "no terminator is written";
}

// The records take 42, 32 and 36 bytes, so the third starts at 42 + 32 = 74 and the log ends at
// 110.
TEST_F(EventLogTest, ScanFindsTheLastOfThreeEvents) {
  log.Append(0, 1, {}, std::vector<uint8_t>(10, 0xAA));
  log.Append(1, 1, {}, {});
  log.Append(2, 1, {}, std::vector<uint8_t>(4, 0xBB));
  Scan();
  EXPECT_EQ(used(), 110u);
  EXPECT_EQ(last(), kTcgLogAreaBase + 74);
}

// 7 and 9 are arbitrary marks: a scan that reset the bookkeeping before checking Lasa would wipe
// them.
TEST_F(EventLogTest, ScanWithNoLogAreaChangesNothing) {
  TcgServiceState.TcpaTable.Lasa = 0;
  TcgServiceState.LogBytesUsed = 7;
  TcgServiceState.LastEventAddress = 9;
  Scan();
  EXPECT_EQ(used(), 7u);
  EXPECT_EQ(last(), 9u);
}

TEST_F(EventLogTest, ScanStopsAtTheLastRecordThatLiesWhollyInsideTheArea) {
  struct Case {
    const char *name;
    UINT32 laml;
    std::vector<UINT32> sizes;  // event data sizes, the last may reach past the area
    UINT64 used;
    UINT64 last_offset;
  };
  // A record counts when its end is at or below LAML: 32 + 64 = 96 passes, 32 + 65 = 97 does not,
  // and the scan then falls back to the record before. The huge size guards the width of the sum:
  // in 32 bits, 32 + 32 + 0xFFFFFFF0 wraps to 48 and would seem to fit.
  const std::vector<Case> cases = {
      {"filled exactly to LAML", 96, {0, 32}, 96, 32},
      {"a record of EventSize 0 ending exactly at LAML", 64, {0, 0}, 64, 32},
      {"last record reaches one byte past", 96, {0, 33}, 32, 0},
      {"huge EventSize", 0x10000, {0, 0xFFFFFFF0u}, 32, 0},
      {"fewer than 32 bytes left", 40, {0}, 32, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log.Erase();
    UINT64 offset = 0;
    // Headers alone are enough, since the scan steps by EventSize; the data bytes stay as erased.
    for (UINT32 size : c.sizes) {
      const TCG_PCR_EVENT_HDR header = Header(4, size);
      machine.memory.Write(kTcgLogAreaBase + offset, &header, sizeof(header));
      offset += 32 + static_cast<UINT64>(size);
    }
    TcgServiceState.TcpaTable.Laml = c.laml;
    Scan();
    EXPECT_EQ(used(), c.used);
    EXPECT_EQ(last(), kTcgLogAreaBase + c.last_offset);
  }
}

// The used 32 bytes, a header of 32 and 68 data bytes make exactly 132; with 69 the sum is 133.
// The size check has to come before any write, so after the refusal the next slot must still read
// 0xFFFFFFFF.
TEST_F(EventLogTest, AppendFitsExactlyAtLamlAndRefusesOneByteMore) {
  log.Append(0, 1, {}, {});  // 32 bytes
  TcgServiceState.TcpaTable.Laml = 132;
  Scan();
  const std::vector<UINT8> data(69, 0x5A);
  const TCG_PCR_EVENT_HDR too_big = Header(0, 69);
  EXPECT_EQ(TcgLogAppendEvent(&too_big, data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(used(), 32u);
  EXPECT_EQ(last(), kTcgLogAreaBase) << "a failed append leaves the last event where it was";
  EXPECT_EQ(machine.memory.Read32(kTcgLogAreaBase + 32), 0xFFFFFFFFu);
  const TCG_PCR_EVENT_HDR fits = Header(0, 68);
  EXPECT_EQ(TcgLogAppendEvent(&fits, data.data()), EFI_SUCCESS);
  EXPECT_EQ(used(), 132u);
  EXPECT_EQ(last(), kTcgLogAreaBase + 32);
}

TEST_F(EventLogTest, AppendWithNoLogAreaIsRefused) {
  TcgServiceState.TcpaTable.Lasa = 0;
  // Laml stays at its full size, so a zero Lasa alone must bring the refusal.
  TcgServiceState.TcpaTable.Laml = 0x10000;
  const TCG_PCR_EVENT_HDR header = Header(0, 0);
  EXPECT_EQ(TcgLogAppendEvent(&header, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(used(), 0u);
}

TEST_F(EventLogTest, HeaderAndSeparateDataLandBackToBackAndTheNextScanAgrees) {
  log.Append(0, 1, {}, {9, 9});
  Scan();
  const TCG_PCR_EVENT_HDR header = Header(7, 5, 0x77);
  const UINT8 data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(TcgLogAppendEvent(&header, data), EFI_SUCCESS);
  const TCG_PCR_EVENT_HDR empty = Header(8, 0);
  ASSERT_EQ(TcgLogAppendEvent(&empty, nullptr), EFI_SUCCESS);
  const UINT64 used_after = used();
  const UINT64 last_after = last();
  // The records start at 0, 34 and 71. The running total kept by the appends must equal what a
  // fresh scan derives from memory, or a later rescan would move the place of the next append.
  EXPECT_EQ(used_after, 34u + 37u + 32u);
  Scan();
  EXPECT_EQ(used(), used_after);
  EXPECT_EQ(last(), last_after);
  const auto events = log.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].pcr_index, 7u);
  EXPECT_EQ(events[1].digest[0], 0x77);
  EXPECT_EQ(events[1].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(events[2].data.empty());
}

// The append takes any PCRIndex, but the scan reads 0xFFFFFFFF as the end of the log. The rescan
// therefore returns to 33 bytes used, and the next record replaces the marker at that offset.
TEST_F(EventLogTest, AnEventWithTheEndMarkerIsInvisibleAndOverwrittenNext) {
  log.Append(0, 1, {}, {1});
  Scan();
  const TCG_PCR_EVENT_HDR marker = Header(0xFFFFFFFF, 2);
  const UINT8 data[2] = {0xEE, 0xEE};
  ASSERT_EQ(TcgLogAppendEvent(&marker, data), EFI_SUCCESS);
  Scan();
  EXPECT_EQ(last(), kTcgLogAreaBase);
  EXPECT_EQ(used(), 33u);
  const TCG_PCR_EVENT_HDR next = Header(3, 0);
  ASSERT_EQ(TcgLogAppendEvent(&next, nullptr), EFI_SUCCESS);
  EXPECT_EQ(machine.memory.Read32(kTcgLogAreaBase + 33), 3u);
}

// The header is read once: caller memory that another agent rewrites while the
// append runs (here a second thread flipping EventSize) must never leave a
// record whose size field disagrees with the bytes the log took for it.
TEST_F(EventLogTest, TheRecordCarriesTheEventSizeThatWasUsed) {
  const UINT64 header_at = sim::layout::kCallerReservedBase;
  const TCG_PCR_EVENT_HDR header = Header(5, 4);
  machine.memory.Write(header_at, &header, sizeof(header));
  const std::vector<UINT8> data(60, 0xD1);
  // EventSize follows PCRIndex, EventType and the digest: 4 + 4 + 20 = 28. The volatile pointer
  // keeps the compiler from dropping the first of the two stores in the loop.
  auto *size_field = reinterpret_cast<volatile UINT32 *>(header_at + 28);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      *size_field = 4;
      *size_field = 60;
    }
  });
  for (int round = 0; round < 3000; ++round) {
    // Erasing every 500 rounds keeps the log from filling up: 500 records of at most 92 bytes take
    // 46,000 of the 65,536 available.
    if (round % 500 == 0) {
      log.Erase();
      Scan();
    }
    const UINT64 before = used();
    ASSERT_EQ(TcgLogAppendEvent(reinterpret_cast<const TCG_PCR_EVENT_HDR *>(header_at), data.data()), EFI_SUCCESS);
    const UINT32 stored = machine.memory.Read32(last() + 28);
    // If the size were read twice, a record could store 4 while the log advanced by 92, and a
    // later scan would look for the next header in the middle of the data.
    ASSERT_EQ(used() - before, 32u + stored) << "round " << round;
  }
  stop = true;
  flipper.join();
  Scan();
  EXPECT_EQ(used(), log.BytesUsed());
}

// The append may be handed a header lying in the log's own free space, right
// where the new record's data goes.
TEST_F(EventLogTest, HeaderLyingWhereTheDataGoesIsLoggedIntact) {
  Scan();
  const UINT64 header_at = kTcgLogAreaBase + 4;  // its EventSize sits where data byte 0 goes
  const TCG_PCR_EVENT_HDR header = Header(5, 4);
  machine.memory.Write(header_at, &header, sizeof(header));
  const UINT8 data[4] = {0xD1, 0xD2, 0xD3, 0xD4};
  // The header must be copied aside before the data is written. Otherwise D1 D2 D3 D4 lands on the
  // source's EventSize and the size 4 is lost.
  ASSERT_EQ(TcgLogAppendEvent(reinterpret_cast<const TCG_PCR_EVENT_HDR *>(header_at), data), EFI_SUCCESS);
  EXPECT_EQ(machine.memory.Read32(kTcgLogAreaBase), 5u);
  EXPECT_EQ(machine.memory.Read32(kTcgLogAreaBase + 28), 4u);
  EXPECT_EQ(machine.memory.Bytes(kTcgLogAreaBase + 32, 4), (std::vector<uint8_t>{0xD1, 0xD2, 0xD3, 0xD4}));
  Scan();
  EXPECT_EQ(used(), 36u);
}

// The reverse overlap: the source data lies at bytes 4 to 11 of the slot, under the new EventType
// and the start of the digest. Writing the header first would log those fields as data. Copying
// the header aside, then moving the data, then storing the header satisfies this test and the one
// before it.
TEST_F(EventLogTest, DataLyingWhereTheHeaderGoesIsLoggedIntact) {
  Scan();
  const std::vector<UINT8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  machine.memory.Write(kTcgLogAreaBase + 4, data.data(), data.size());
  const TCG_PCR_EVENT_HDR header = Header(1, 8);
  ASSERT_EQ(TcgLogAppendEvent(&header, machine.memory.Pointer(kTcgLogAreaBase + 4)), EFI_SUCCESS);
  EXPECT_EQ(machine.memory.Bytes(kTcgLogAreaBase + 32, 8), data);
}

}  // namespace
