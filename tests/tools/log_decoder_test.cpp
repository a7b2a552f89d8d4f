// The log decoder against logs built by hand: exact and padded, and damaged
// ones, which must name the offset of the first bad record.
#include "tools/log/log_decoder.h"

#include <gtest/gtest.h>

#include "tests/tools/agile_log.h"
#include "tools/log/event_data.h"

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
  EXPECT_EQ(log.format, LogFormat::Tcg12);
  const std::map<uint16_t, PcrValues> banks = ReplayBanks(log);
  ASSERT_EQ(banks.size(), 1u);
  const PcrValues &pcrs = banks.at(kAlgSha1);
  ASSERT_EQ(pcrs.size(), 2u);
  EXPECT_EQ(pcrs.at(0), Bytes(Extend(Digest{}, log.records[0].digest)));
  EXPECT_EQ(pcrs.at(4), Bytes(Extend(Extend(Digest{}, log.records[1].digest), log.records[2].digest)));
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

TEST(LogDecoder, NamesEventTypesBothWaysInAnyCase) {
  EXPECT_EQ(EventTypeName(0x0D), "EV_IPL");
  EXPECT_EQ(EventTypeName(0x1234), "0x00001234");
  EXPECT_EQ(EventTypeFromName("EV_S_CRTM_VERSION"), 0x08u);
  EXPECT_EQ(EventTypeFromName("ev_efi_action"), 0x80000007u);
  EXPECT_EQ(EventTypeFromName("ipl"), 0x0Du);
  EXPECT_FALSE(EventTypeFromName("EV_NOPE"));
}

// Both banks replayed as firmware extends them: EV_NO_ACTION left out, PCR 0
// starting from the StartupLocality event's locality.
TEST(LogDecoder, ReadsACryptoAgileLogAndReplaysEveryBank) {
  const std::vector<uint8_t> bytes = agile_log::Log();
  const DecodedLog log = DecodeLog(bytes);
  ASSERT_FALSE(log.damage) << log.damage->reason;
  EXPECT_EQ(log.format, LogFormat::CryptoAgile);
  ASSERT_EQ(log.algorithms.size(), 2u);
  EXPECT_EQ(log.algorithms[1].id, agile_log::kSha256);
  EXPECT_EQ(log.algorithms[1].digest_size, 32u);
  EXPECT_EQ(log.records.size(), 1 + agile_log::Events().size());
  EXPECT_EQ(log.bytes_used, bytes.size());
  const std::map<uint16_t, PcrValues> banks = ReplayBanks(log);
  EXPECT_EQ(banks.at(agile_log::kSha1), agile_log::Expected(EVP_sha1()));
  EXPECT_EQ(banks.at(agile_log::kSha256), agile_log::Expected(EVP_sha256()));

  // The same log inside a padded area; then cut inside its last record's SHA-256 digest.
  std::vector<uint8_t> area = bytes;
  area.resize(0x10000, 0xFF);
  EXPECT_EQ(DecodeLog(area).bytes_used, bytes.size());
  const uint64_t last = log.records.back().offset;
  const DecodedLog cut = DecodeLog(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(last + 40)));
  ASSERT_TRUE(cut.damage);
  EXPECT_EQ(cut.damage->offset, last);
  EXPECT_NE(cut.damage->reason.find("sha256 digest runs past the end"), std::string::npos) << cut.damage->reason;
  EXPECT_EQ(cut.records.size(), log.records.size() - 1);
}

TEST(LogDecoder, RefusesDigestsTheHeaderEventDoesNotDeclare) {
  std::vector<uint8_t> bytes = agile_log::Log();
  const uint64_t second = DecodeLog(bytes).records[1].offset;
  std::vector<uint8_t> undeclared = bytes, too_many = bytes;
  undeclared[second + 12] = 0x0C;  // SHA-384 in place of SHA-1
  too_many[second + 8] = 3;        // three digests in a log of two banks
  for (const auto &[log_bytes, reason] : {std::pair{undeclared, "sha384 is not declared"},
                                          std::pair{too_many, "carries 3 digests; the header event declares 2"}}) {
    const DecodedLog log = DecodeLog(log_bytes);
    ASSERT_TRUE(log.damage);
    EXPECT_EQ(log.damage->offset, second);
    EXPECT_NE(log.damage->reason.find(reason), std::string::npos) << log.damage->reason;
  }
}

TEST(EventData, DecodesVariablesImagesBlobsAndDevicePaths) {
  const nlohmann::json variable = DecodeEventData(0x80000001, agile_log::SecureBootVariable());
  EXPECT_EQ(variable["variable_name"], "SecureBoot");
  EXPECT_EQ(variable["variable_guid"], "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(variable["variable_data"], "01");
  const nlohmann::json image = DecodeEventData(0x80000003, agile_log::ImageLoadEvent());
  EXPECT_EQ(image["image_address"], "0x7E000000");
  EXPECT_EQ(image["image_length"], 0x1A000);
  EXPECT_EQ(image["device_path_text"], "PciRoot(0x0)/Pci(0x1,0x1)/\\EFI\\BOOT\\BOOTX64.EFI");
  std::vector<uint8_t> blob;
  agile_log::Put(blob, 0xFFE00000, 8);
  agile_log::Put(blob, 0x200000, 8);
  EXPECT_EQ(DecodeEventData(0x80000008, blob)["blob_length"], 0x200000);
  // Data that does not follow its layout is shown as it is, not decoded.
  std::vector<uint8_t> long_name = agile_log::SecureBootVariable(), long_data = long_name;
  long_name[16] = 11;  // one character more than there is
  long_data[24] = 2;   // one byte of data more than there is
  EXPECT_TRUE(DecodeEventData(0x80000001, long_name).is_null());
  EXPECT_TRUE(DecodeEventData(0x80000001, long_data).is_null());
  std::vector<uint8_t> no_end = agile_log::BootLoaderPath();
  no_end.resize(no_end.size() - 4);
  EXPECT_EQ(DevicePathText(no_end), "");
}

}  // namespace
}  // namespace tcgsim
