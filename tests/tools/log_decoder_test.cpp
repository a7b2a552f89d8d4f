// The log decoder against logs built by hand: exact and padded, and damaged
// ones, which must name the offset of the first bad record.
#include "tools/log_decoder.h"

#include <gtest/gtest.h>

namespace tcgsim {
namespace {

std::vector<uint8_t> Record(uint32_t pcr, uint32_t type, const std::string &data) {
  LogRecord record;
  record.pcr = pcr;
  record.event_type = type;
  record.data.assign(data.begin(), data.end());
  record.digest = Sha1(record.data);
  return EncodeRecord(record);
}

std::vector<uint8_t> ThreeEvents() {
  std::vector<uint8_t> log = Record(0, 0x08, "0123456789");
  const std::vector<uint8_t> second = Record(4, 0x0D, "");
  const std::vector<uint8_t> third = Record(4, 0x0D, "abcd");
  log.insert(log.end(), second.begin(), second.end());
  log.insert(log.end(), third.begin(), third.end());
  return log;
}

TEST(LogDecoder, ReadsAnExactLogAndTheSameLogInsideAPaddedArea) {
  std::vector<uint8_t> area = ThreeEvents();
  area.resize(0x10000, 0xFF);
  for (const std::vector<uint8_t> &bytes : {ThreeEvents(), area}) {
    SCOPED_TRACE(bytes.size());
    const DecodedLog log = DecodeLog(bytes);
    ASSERT_FALSE(log.damage);
    ASSERT_EQ(log.records.size(), 3u);
    EXPECT_EQ(log.bytes_used, 42u + 32 + 36);
    EXPECT_EQ(log.records[2].offset, 74u);
    EXPECT_EQ(std::string(log.records[2].data.begin(), log.records[2].data.end()), "abcd");
    EXPECT_EQ(log.end_marker, bytes.size() == 0x10000);
  }
}

TEST(LogDecoder, ReplaysEachPcrFromZerosInLogOrder) {
  const DecodedLog log = DecodeLog(ThreeEvents());
  const std::map<uint32_t, Digest> pcrs = ReplayPcrs(log.records);
  ASSERT_EQ(pcrs.size(), 2u);
  EXPECT_EQ(pcrs.at(0), Extend(Digest{}, log.records[0].digest));
  EXPECT_EQ(pcrs.at(4), Extend(Extend(Digest{}, log.records[1].digest), log.records[2].digest));
}

TEST(LogDecoder, ReportsTheFirstBadRecordAndKeepsTheOnesBefore) {
  const std::vector<uint8_t> good = ThreeEvents();
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t offset;
    size_t records;
  };
  std::vector<uint8_t> overrun = good;
  overrun[74 + 28] = 5;  // the last record claims one byte more than is there
  std::vector<uint8_t> cut(good.begin(), good.begin() + 74 + 31);
  std::vector<uint8_t> bad_pcr = good;
  bad_pcr[42] = 24;  // the second record names PCR 24
  std::vector<uint8_t> huge = good;
  for (int i = 0; i < 4; ++i) huge[28 + i] = 0xFF;  // EventSize 0xFFFFFFFF in the first
  const Case cases[] = {
      {"data past the end", overrun, 74, 2},
      {"header cut short", cut, 74, 2},
      {"not a PCR", bad_pcr, 42, 1},
      {"EventSize 0xFFFFFFFF", huge, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedLog log = DecodeLog(c.bytes);
    ASSERT_TRUE(log.damage);
    EXPECT_EQ(log.damage->offset, c.offset);
    EXPECT_EQ(log.records.size(), c.records);
    EXPECT_EQ(log.bytes_used, c.offset);
  }
}

TEST(LogDecoder, NamesEventTypesBothWays) {
  EXPECT_EQ(EventTypeName(0x0D), "EV_IPL");
  EXPECT_EQ(EventTypeName(0x1234), "0x00001234");
  EXPECT_EQ(EventTypeFromName("EV_S_CRTM_VERSION"), 0x08u);
  EXPECT_FALSE(EventTypeFromName("EV_NOPE"));
}

}  // namespace
}  // namespace tcgsim
