// The log decoder against logs built by hand: exact and padded, and damaged
// ones, which must name the offset of the first bad record; the digests the
// TCG PC Client rules tie to the event data; the event data decoded; and the
// report written as the records are read.
#include "tools/log/log_decoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/agile_log.h"
#include "tools/log/event_data.h"
#include "tools/log/log_report.h"

namespace tcgsim {
namespace {

// Builds one TCG 1.2 record whose digest is the SHA-1 of its own data, so a digest check passes
// unless a test alters the bytes afterwards. The fixed part is 32 bytes (PCR 4, type 4, digest 20,
// EventSize 4), and the data follows it.
std::vector<uint8_t> Record(uint32_t pcr, uint32_t type, const std::string &data) {
  LogRecord record;
  record.pcr = pcr;
  record.event_type = type;
  record.data.assign(data.begin(), data.end());
  record.digest = Sha1(record.data);
  return EncodeRecord(record);
}

// The offsets used throughout the tests come from this log: the records start at 0, 42 (32 + 10)
// and 74 (42 + 32, no data), and the last one ends at 110 (74 + 32 + 4). Changing a data string
// here moves every hard-coded offset below.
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
  // 0xFF fill to 64 KiB stands for the unused rest of a log area. It must change only how the log
  // ends, not the records or the bytes used.
  area.resize(0x10000, 0xFF);
  for (const std::vector<uint8_t> &bytes : {ThreeEvents(), area}) {
    SCOPED_TRACE(bytes.size());
    const DecodedLog log = DecodeLog(bytes);
    // An ASSERT, as is the record count, because the lines after it index into records and would
    // read out of bounds if decoding had stopped early.
    ASSERT_FALSE(log.damage);
    ASSERT_EQ(log.records.size(), 3u);
    EXPECT_EQ(log.bytes_used, 42u + 32 + 36);
    EXPECT_EQ(log.records[2].offset, 74u);
    EXPECT_EQ(std::string(log.records[2].data.begin(), log.records[2].data.end()), "abcd");
    EXPECT_EQ(log.end, bytes.size() == 0x10000 ? LogEnd::FreeSpace : LogEnd::Bytes);
  }
}

TEST(LogDecoder, ReplaysEachPcrFromZerosInLogOrder) {
  const DecodedLog log = DecodeLog(ThreeEvents());
  EXPECT_EQ(log.format, LogFormat::Tcg12);
  const std::map<uint16_t, PcrValues> banks = ReplayBanks(log);
  ASSERT_EQ(banks.size(), 1u);
  const PcrValues &pcrs = banks.at(kAlgSha1);
  // Only PCRs 0 and 4 appear in the log, so the replay holds two entries; a PCR that no record
  // names gets no entry, not a zero value.
  ASSERT_EQ(pcrs.size(), 2u);
  EXPECT_EQ(pcrs.at(0), Bytes(Extend(Digest{}, log.records[0].digest)));
  // Extending is not commutative: the second record's digest goes in first, then the third's.
  // Swapping them would give another value, which is what ties the replay to log order.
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
  // Byte 28 of a record is the low byte of its little-endian EventSize. Raising it from 4 to 5
  // makes the last record end at 74 + 32 + 5 = 111, in a log of 110 bytes.
  overrun[74 + 28] = 5;  // the last record claims one byte more than is there
  // Keeps 105 bytes, so the third record has 31 of the 32 bytes of its fixed part and its
  // EventSize cannot be read whole.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 74 + 31);
  std::vector<uint8_t> bad_pcr = good;
  // Offset 42 is the low byte of the second record's PCR index. The last valid index is 23, so 24
  // tests the boundary itself.
  bad_pcr[42] = 24;  // the second record names PCR 24
  std::vector<uint8_t> huge = good;
  // The largest EventSize also catches arithmetic that wraps: in 32 bits, 32 + 0xFFFFFFFF is 31,
  // which would look like a record that fits.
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
    // The bytes used stop where the bad record starts, so no part of that record counts as read.
    EXPECT_EQ(log.bytes_used, c.offset);
  }
}

TEST(LogDecoder, NamesEventTypesBothWaysInAnyCase) {
  EXPECT_EQ(EventTypeName(0x0D), "EV_IPL");
  // A type without a name is given as eight hexadecimal digits, padded with zeros.
  EXPECT_EQ(EventTypeName(0x1234), "0x00001234");
  EXPECT_EQ(EventTypeFromName("EV_S_CRTM_VERSION"), 0x08u);
  EXPECT_EQ(EventTypeFromName("ev_efi_action"), 0x80000007u);
  // The EV_ prefix may be left out as well as the case changed.
  EXPECT_EQ(EventTypeFromName("ipl"), 0x0Du);
  EXPECT_FALSE(EventTypeFromName("EV_NOPE"));
}

// Both banks replayed as firmware extends them: EV_NO_ACTION left out, PCR 0
// starting from the StartupLocality event's locality.
TEST(LogDecoder, ReadsACryptoAgileLogAndReplaysEveryBank) {
  const std::vector<uint8_t> bytes = agile_log::Log();
  const DecodedLog log = DecodeLog(bytes);
  // The message is evaluated only when the assertion fails, that is, when damage holds a value, so
  // dereferencing it here is sound. The same pattern recurs below.
  ASSERT_FALSE(log.damage) << log.damage->reason;
  EXPECT_EQ(log.format, LogFormat::CryptoAgile);
  ASSERT_EQ(log.algorithms.size(), 2u);
  EXPECT_EQ(log.algorithms[1].id, agile_log::kSha256);
  EXPECT_EQ(log.algorithms[1].digest_size, 32u);
  // The header event is itself a record, hence the one added to the events that follow it.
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
  // In a crypto-agile record the PCR, type and digest count take 12 bytes, then come the SHA-1
  // identifier and digest (22) and the SHA-256 identifier (2). The SHA-256 digest so starts at 36,
  // and cutting at 40 leaves 4 of its 32 bytes.
  const DecodedLog cut = DecodeLog(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(last + 40)));
  ASSERT_TRUE(cut.damage);
  EXPECT_EQ(cut.damage->offset, last);
  EXPECT_NE(cut.damage->reason.find("sha256 digest runs past the end"), std::string::npos) << cut.damage->reason;
  EXPECT_EQ(cut.records.size(), log.records.size() - 1);
}

TEST(LogDecoder, RefusesDigestsTheHeaderEventDoesNotDeclare) {
  std::vector<uint8_t> bytes = agile_log::Log();
  // Record 0 is the header event, still in the TCG 1.2 layout, so record 1 is the first one that
  // carries a list of digests.
  const uint64_t second = DecodeLog(bytes).records[1].offset;
  std::vector<uint8_t> undeclared = bytes, too_many = bytes;
  // The digest count sits at byte 8 of the record and the first algorithm identifier at byte 12,
  // both little-endian, so changing one low byte is enough for each case.
  undeclared[second + 12] = 0x0C;  // SHA-384 in place of SHA-1
  too_many[second + 8] = 3;        // three digests in a log of two banks
  // Deduction turns both string literals into const char *, so the two pairs have one type and can
  // share an initializer list despite the literals' different lengths.
  for (const auto &[log_bytes, reason] : {std::pair{undeclared, "sha384 is not declared"},
                                          std::pair{too_many, "carries 3 digests; the header event declares 2"}}) {
    const DecodedLog log = DecodeLog(log_bytes);
    ASSERT_TRUE(log.damage);
    EXPECT_EQ(log.damage->offset, second);
    EXPECT_NE(log.damage->reason.find(reason), std::string::npos) << log.damage->reason;
  }
}

// The text of `log --json`, written as it reads `bytes`.
std::string ReportTextOf(const std::vector<uint8_t> &bytes) {
  MemorySource source(bytes);
  // The report takes its records from a reader, not from a DecodedLog, so tests that call both
  // this and DecodeLog check that the two ways agree.
  LogReader reader(source);
  Output out;
  LogReportOptions options;
  options.json = true;
  options.file = "test.log";
  WriteLogReport(reader, out, options);
  return out.text();
}

// Parsing empty text would throw, so a report that printed nothing becomes a null value, which the
// tail test below checks for.
nlohmann::json ReportOf(const std::vector<uint8_t> &bytes) {
  const std::string text = ReportTextOf(bytes);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t> &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// How the records end: free space and zero padding only when all of the rest
// is padding; anything behind them is damage, not padding.
TEST(LogDecoder, CallsATailPaddingOnlyWhenAllOfItIs) {
  const std::vector<uint8_t> good = ThreeEvents();
  const std::vector<uint8_t> ff(0x100, 0xFF), zeros(0x100, 0), end_marker(4, 0xFF);
  std::vector<uint8_t> stray = ff;
  // The stray byte lies in the middle of the padding, with 0xFF on both sides, so looking only at
  // the first or the last bytes of the tail would miss it.
  stray[0x80] = 0x00;
  // Tails longer than the reader's buffer (1 MiB), read through in pieces.
  std::vector<uint8_t> far_stray(3 << 20, 0xFF), bad_pcr_then_more = Record(30, 0x0D, "x");
  // Five bytes before the end of the tail, so it is found only if the last piece is examined too,
  // and its offset must count all the pieces before it: 110 + 3145728 - 5 = 3145833.
  far_stray[(3 << 20) - 5] = 0x01;
  // Resizing keeps the 33 bytes of the record and fills the rest with 0x5A. Decoding fails at
  // offset 0, yet the log's size must still be the full 3 MiB.
  bad_pcr_then_more.resize(3 << 20, 0x5A);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t records;
    LogEnd end;
    std::optional<uint64_t> damage_at;
    const char *reason;
  };
  // Expected offsets count from the 110 bytes of good records: a 4-byte terminator puts the next
  // record at 114, and 32 zeros put it at 142. Those 32 zeros are as long as an empty record for
  // PCR 0 of type 0, yet must be taken for padding, so the count stays at three.
  const Case cases[] = {
      {"exact", good, 3, LogEnd::Bytes, std::nullopt, ""},
      {"free space", Cat({good, ff}), 3, LogEnd::FreeSpace, std::nullopt, ""},
      {"zero padding", Cat({good, zeros}), 3, LogEnd::ZeroPadding, std::nullopt, ""},
      {"a record behind a terminator", Cat({good, end_marker, Record(4, 0x0D, "x")}), 3, LogEnd::FreeSpace, 114,
       "bytes behind the end are no free space"},
      {"a stray byte in the free space", Cat({good, stray}), 3, LogEnd::FreeSpace, 110 + 0x80, "is 0x00, not 0xFF"},
      {"a record behind zero padding", Cat({good, std::vector<uint8_t>(32, 0), Record(4, 0x0D, "x")}), 3,
       LogEnd::ZeroPadding, 142, "bytes behind it are no padding"},
      {"a stray byte 3 MiB into the free space", Cat({good, far_stray}), 3, LogEnd::FreeSpace, 110 + (3 << 20) - 5,
       "is 0x01, not 0xFF"},
      {"3 MiB behind a damaged record, all counted", bad_pcr_then_more, 0, LogEnd::Bytes, 0, "PCR index 30"},
      {"empty", {}, 0, LogEnd::Bytes, std::nullopt, ""},
      {"all 0xFF", ff, 0, LogEnd::FreeSpace, std::nullopt, ""},
      {"all zeros", zeros, 0, LogEnd::ZeroPadding, std::nullopt, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedLog log = DecodeLog(c.bytes);
    EXPECT_EQ(log.records.size(), c.records);
    // The kind of end is kept even when the tail is damaged: a log with a stray byte in its free
    // space still ends in FreeSpace, with the damage reported beside it.
    EXPECT_EQ(log.end, c.end);
    EXPECT_EQ(log.size, c.bytes.size());
    // Checks presence in both directions before either optional is dereferenced below.
    ASSERT_EQ(log.damage.has_value(), c.damage_at.has_value()) << (log.damage ? log.damage->reason : "");
    if (c.damage_at) {
      EXPECT_EQ(log.damage->offset, *c.damage_at);
      EXPECT_NE(log.damage->reason.find(c.reason), std::string::npos) << log.damage->reason;
      EXPECT_EQ(ReportOf(c.bytes)["damage"]["offset"], *c.damage_at);
    }
    if (c.records == 0 && !c.damage_at) {  // one answer for every log without events
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(NoEventsText(log).rfind("no events: ", 0), 0u) << NoEventsText(log);
      EXPECT_TRUE(ReportOf(c.bytes).is_null()) << "nothing printed: the caller says no events";
    }
  }
}

// The TCG PC Client rules log EV_NO_ACTION for information, never extended,
// in a TCG 1.2 log as in a crypto-agile one.
TEST(LogDecoder, ATcg12NoActionRecordIsNotExtended) {
  const std::vector<uint8_t> with = Cat({ThreeEvents(), Record(4, kEvNoAction, "note")});
  std::vector<uint8_t> zeroed = with;
  // Counting back from the end, the record has 4 bytes of data, 4 of EventSize and 20 of digest,
  // so the digest runs from 28 to 8 bytes before the end.
  std::fill(zeroed.end() - 4 - 4 - 20, zeroed.end() - 8, 0);  // the note's digest: zeros, as the rule says
  for (const std::vector<uint8_t> &bytes : {with, zeroed}) {
    const DecodedLog log = DecodeLog(bytes);
    ASSERT_EQ(log.records.size(), 4u);
    // Both forms must replay to the same banks as the log without the note, whatever its digest
    // holds.
    EXPECT_EQ(ReplayBanks(log), ReplayBanks(DecodeLog(ThreeEvents())));
  }
  // For this type the expected digest is zeros, not the hash of the data, so Record's usual SHA-1
  // counts as a mismatch here.
  EXPECT_EQ(DecodeLog(with).records[3].mismatched_banks, std::vector<uint16_t>{kAlgSha1}) << "a digest not zero";
  EXPECT_TRUE(DecodeLog(zeroed).records[3].mismatched_banks.empty());
}

// Where the rules make the digest the hash of the event data, a record whose
// digest is not is marked; where the digest is of something else, nothing is checked.
TEST(LogDecoder, ChecksTheDigestWhereTheRulesTieItToTheEventData) {
  const std::vector<uint8_t> variable = agile_log::SecureBootVariable();
  // The sample variable's own data is its last byte, so this is what firmware would measure if it
  // hashed the value alone and not the whole event structure.
  const std::vector<uint8_t> value(variable.end() - 1, variable.end());
  const std::vector<uint8_t> separator(4, 0), wrong = agile_log::Text("something else");
  struct Case {
    const char *what;
    uint32_t type;
    // data goes into the record, while measured is what its SHA-1 digest is made from; a case
    // tests a wrong digest by making the two differ.
    std::vector<uint8_t> data, measured;
    bool mismatch;
  };
  const Case cases[] = {
      {"EV_SEPARATOR of its data", 0x04, separator, separator, false},
      {"EV_SEPARATOR of other bytes", 0x04, separator, wrong, true},
      {"EV_ACTION of other bytes", 0x05, agile_log::Text("Start"), wrong, true},
      {"EV_S_CRTM_VERSION of other bytes", 0x08, agile_log::Utf16("1.00"), wrong, true},
      {"EV_EFI_ACTION of other bytes", 0x80000007, agile_log::Text("Exit Boot Services"), wrong, true},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG of the variable's data only", 0x80000001, variable, value, true},
      {"EV_EFI_VARIABLE_DRIVER_CONFIG of its data", 0x80000001, variable, variable, false},
      {"EV_EFI_VARIABLE_BOOT of the variable's data", 0x80000002, variable, value, false},
      {"EV_EFI_VARIABLE_BOOT2 of the variable's data only", 0x8000000C, variable, value, true},
      {"EV_EFI_VARIABLE_AUTHORITY of other bytes", 0x800000E0, variable, wrong, true},
      {"EV_POST_CODE: the digest is of the code", 0x01, agile_log::Text("POST CODE"), wrong, false},
      {"EV_IPL: the digest is of the code", 0x0D, agile_log::Text("mbr"), wrong, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Only the SHA-1 digest comes from measured; the SHA-256 one is always of the data. A mismatch
    // must therefore name SHA-1 alone, which shows that each bank is judged separately.
    const std::vector<uint8_t> bytes =
        Cat({agile_log::HeaderEventRecord(),
             agile_log::RecordWith(7, c.type,
                                   {{agile_log::kSha1, agile_log::Hash(EVP_sha1(), c.measured)},
                                    {agile_log::kSha256, agile_log::Hash(EVP_sha256(), c.data)}},
                                   c.data)});
    const DecodedLog log = DecodeLog(bytes);
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_TRUE(log.records[0].mismatched_banks.empty()) << "the header event's digest is zeros";
    EXPECT_EQ(log.records[1].mismatched_banks, c.mismatch ? std::vector<uint16_t>{agile_log::kSha1} : std::vector<uint16_t>{});
    EXPECT_EQ(log.digest_mismatches, c.mismatch ? 1u : 0u);
    const nlohmann::json record = ReportOf(bytes)["events"][1];
    // The field appears whenever a rule exists for the type, also when the digest matches, so its
    // absence means nothing was checked.
    EXPECT_EQ(record.contains("digest_check"), DigestRuleOf(c.type) != DigestRule::None);
    if (c.mismatch) EXPECT_EQ(record["digest_check"]["mismatched_banks"], nlohmann::json::array({"sha1"}));
  }
}

// A record short of a bank, a bank of an algorithm this program cannot hash,
// a header event that is damaged: each said, none replayed as if it were sound.
TEST(LogDecoder, SaysWhatACryptoAgileLogLacks) {
  const std::vector<uint8_t> data = agile_log::Text("Calling EFI Application");
  const auto sha1 = std::pair{agile_log::kSha1, agile_log::Hash(EVP_sha1(), data)};
  const auto sha256 = std::pair{agile_log::kSha256, agile_log::Hash(EVP_sha256(), data)};

  const DecodedLog short_of_one =
      DecodeLog(Cat({agile_log::HeaderEventRecord(), agile_log::RecordWith(4, 0x80000007, {sha1, sha256}, data),
                     agile_log::RecordWith(4, 0x80000007, {sha1}, data)}));
  ASSERT_FALSE(short_of_one.damage) << short_of_one.damage->reason;
  ASSERT_EQ(short_of_one.records.size(), 3u);
  EXPECT_TRUE(short_of_one.records[1].missing_banks.empty());
  EXPECT_EQ(short_of_one.records[2].missing_banks, std::vector<uint16_t>{agile_log::kSha256});
  EXPECT_EQ(short_of_one.records_missing_banks, 1u);
  // The replayer is driven directly because ReplayBanks returns only the values, without saying
  // which PCRs are incomplete. Records must be added in log order.
  Replayer replayer;
  for (const LogRecord &r : short_of_one.records) replayer.Add(short_of_one, r);
  const std::vector<ReplayedBank> banks = replayer.Banks(short_of_one);
  ASSERT_EQ(banks.size(), 2u);
  EXPECT_EQ(banks[0].incomplete_pcrs, 0u);
  // incomplete_pcrs is a bit mask by PCR number: the record without a SHA-256 digest extends PCR
  // 4, so bit 4 (value 16) is set in that bank and none in the SHA-1 bank.
  EXPECT_EQ(banks[1].incomplete_pcrs, 1u << 4);

  // The header event declares 24 bytes for this algorithm, and that size is what lets a reader
  // step over its digests without knowing how to compute them.
  const std::vector<uint8_t> unknown_bank =
      Cat({agile_log::HeaderEventRecord({{agile_log::kSha1, 20}, {0x0042, 24}}),
           agile_log::RecordWith(4, 0x80000007, {sha1, {0x0042, std::vector<uint8_t>(24, 0xAB)}}, data)});
  const DecodedLog unknown = DecodeLog(unknown_bank);
  ASSERT_FALSE(unknown.damage) << unknown.damage->reason;
  EXPECT_TRUE(unknown.records[1].mismatched_banks.empty()) << "a bank it cannot hash is not called a mismatch";
  // The replay leaves the bank out altogether, while the report below still lists it with replayed
  // false and a reason.
  EXPECT_EQ(ReplayBanks(unknown).count(0x0042), 0u);
  const nlohmann::json report = ReportOf(unknown_bank);
  ASSERT_EQ(report["banks"].size(), 2u);
  EXPECT_EQ(report["banks"][1]["algorithm"], "0x0042");
  EXPECT_EQ(report["banks"][1]["replayed"], false);
  EXPECT_NE(report["banks"][1]["reason"].get<std::string>().find("not replayed"), std::string::npos);

  std::vector<uint8_t> damaged_header = agile_log::Log();
  // The header event's data starts at 32, and its count of algorithms is 24 bytes in. Nine entries
  // of 4 bytes would need 24 + 4 + 36 = 64 bytes, but the event has 37.
  damaged_header[32 + 24] = 9;  // nine banks in a header event with room for two
  const DecodedLog damaged = DecodeLog(damaged_header);
  EXPECT_EQ(damaged.format, LogFormat::CryptoAgile);
  EXPECT_FALSE(damaged.header);
  ASSERT_TRUE(damaged.damage);
  EXPECT_EQ(damaged.damage->offset, 0u);
  EXPECT_NE(damaged.damage->reason.find("the header event is damaged: it declares 9 banks"), std::string::npos)
      << damaged.damage->reason;
  // Sixty bytes leave 28 of the 37 bytes of event data. The false count at byte 56 is still there,
  // yet the reason must be the overrun, so the data's length is checked before the count is
  // believed.
  std::vector<uint8_t> cut_header(damaged_header.begin(), damaged_header.begin() + 60);
  const DecodedLog cut = DecodeLog(cut_header);
  EXPECT_EQ(cut.format, LogFormat::CryptoAgile) << "cut inside the header event";
  ASSERT_TRUE(cut.damage);
  EXPECT_NE(cut.damage->reason.find("the header event is damaged: its 37 bytes of event data run past"), std::string::npos)
      << cut.damage->reason;
  EXPECT_EQ(ReportOf(damaged_header)["format"], "crypto_agile");

  // Two digests are as many as the header event declares and both are of a declared algorithm, so
  // neither of those checks objects; only a check for duplicates can.
  const DecodedLog twice =
      DecodeLog(Cat({agile_log::HeaderEventRecord(), agile_log::RecordWith(4, 0x80000007, {sha1, sha1}, data)}));
  ASSERT_TRUE(twice.damage);
  EXPECT_NE(twice.damage->reason.find("two sha1 digests"), std::string::npos) << twice.damage->reason;
}

TEST(LogDecoder, NamesTheCurrentTcgPcClientEventTypes) {
  const std::pair<uint32_t, const char *> names[] = {
      {0x13, "EV_POST_CODE2"},
      {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
      {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
      {0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
      {0x8000000D, "EV_EFI_GPT_EVENT2"},
      {0x80000010, "EV_EFI_HCRTM_EVENT"},
      {0x800000E1, "EV_EFI_SPDM_FIRMWARE_BLOB"},
      {0x800000E2, "EV_EFI_SPDM_FIRMWARE_CONFIG"},
      {0x800000E3, "EV_EFI_SPDM_DEVICE_POLICY"},
      {0x800000E4, "EV_EFI_SPDM_DEVICE_AUTHORITY"},
  };
  for (const auto &[value, name] : names) {
    EXPECT_EQ(EventTypeName(value), name);
    EXPECT_EQ(EventTypeFromName(name), value);
  }
}

// The JSON lists a record's fields in the order of the record's structure, as it reads them.
TEST(LogReport, WritesRecordsInTheOrderOfTheirStructure) {
  // The order is checked in the text, because a parsed nlohmann::json object sorts its keys and
  // would hide a wrong order.
  const std::string text = ReportTextOf(agile_log::Log());
  const nlohmann::json report = nlohmann::json::parse(text);
  EXPECT_EQ(report["events"].size(), 1 + agile_log::Events().size());
  size_t at = 0;
  for (const char *key : {"\"offset\"", "\"pcr\"", "\"event_type\"", "\"event_type_value\"", "\"digests\"",
                          "\"data_size\"", "\"data\""}) {
    // Each search starts where the previous key was found, so a key out of order is not found. The
    // quotes are part of the key, which keeps "data" from matching "data_size".
    const size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // If this key is missing, at becomes npos, every later search fails too and the loop's first
  // assertion reports it.
  at = text.find("\"variable_guid\"");
  for (const char *key : {"\"variable_name_length\"", "\"variable_data_size\"", "\"variable_name\"", "\"variable_data\""}) {
    const size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after the fields before it";
    at = next;
  }
}

TEST(EventData, ShowsTextAsTextWithItsControlCharactersEscaped) {
  const auto bytes = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(DataText(bytes("Gr\xC3\xBC\xC3\x9F Gott")), "Gr\xC3\xBC\xC3\x9F Gott") << "UTF-8 is text";
  // The length is given because a std::string made from the literal alone would stop before the
  // NUL.
  EXPECT_EQ(DataText(bytes(std::string("grub\0", 5))), "grub") << "its NUL left out";
  EXPECT_EQ(DataText(agile_log::Utf16("1.00")), "1.00");
  // DataText passes control characters through unchanged; making them harmless for a terminal is
  // the separate job of EscapeText.
  EXPECT_EQ(DataText(bytes("line one\nline\x1b[2J")), "line one\nline\x1b[2J");
  // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; 0x28 is not one.
  EXPECT_FALSE(DataText(bytes("\xC3\x28 bad")));  // no UTF-8
  EXPECT_FALSE(DataText({1, 0, 0, 0}));
  EXPECT_FALSE(DataText({0x01}));
  // Two kinds of high byte differ here: C2 85 is valid UTF-8 for the control character U+0085 and
  // is escaped by code point, while a lone FF is no UTF-8 and is escaped as a byte. Printable
  // UTF-8 stays as it is.
  EXPECT_EQ(EscapeText("a\tb\n\x1b[2J\x7f \"q\" \\ \xC2\x85 \xFF \xC3\xBC"),
            "a\\tb\\n\\x1b[2J\\x7f \\\"q\\\" \\\\ \\u0085 \\xff \xC3\xBC");
  // In the JSON the text stays as it is, JSON-escaped; a byte that is no UTF-8 there becomes U+FFFD.
  const std::vector<uint8_t> log = Record(4, 0x0D, "esc\x1b[2J \xFF");
  // The size counts the raw bytes of the event: 3 + 1 + 3 + 1 + 1 = 9. ReportOf would also throw
  // here if the invalid byte reached the JSON unchanged.
  EXPECT_EQ(ReportOf(log)["events"][0]["data_size"], 9);
}

// The decoded fields of one event, as the JSON report gives them.
nlohmann::json Decoded(uint32_t type, const std::vector<uint8_t> &data) {
  // Wraps the data in a one-record TCG 1.2 log, so each check runs through the whole report. Data
  // that was not decoded comes back as null.
  const nlohmann::json record = ReportOf(Record(0, type, std::string(data.begin(), data.end())))["events"][0];
  return record.contains("decoded") ? record["decoded"] : nlohmann::json();
}

TEST(EventData, DecodesVariablesImagesBlobsTablesPartitionsAndDevicePaths) {
  const nlohmann::json variable = Decoded(0x80000001, agile_log::SecureBootVariable());
  EXPECT_EQ(variable["variable_name"], "SecureBoot");
  // The length counts UTF-16 characters, not bytes: ten characters take 20 bytes in the event.
  EXPECT_EQ(variable["variable_name_length"], 10);
  EXPECT_EQ(variable["variable_guid"], "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(variable["variable_data"], "01");
  EXPECT_EQ(Decoded(0x8000000C, agile_log::SecureBootVariable())["variable_name"], "SecureBoot") << "VARIABLE_BOOT2";
  const nlohmann::json image = Decoded(0x80000003, agile_log::ImageLoadEvent());
  // Addresses are reported as hexadecimal strings, lengths as plain numbers.
  EXPECT_EQ(image["image_address"], "0x7E000000");
  EXPECT_EQ(image["image_length"], 0x1A000);
  EXPECT_EQ(image["device_path_text"], "PciRoot(0x0)/Pci(0x1,0x1)/\\EFI\\BOOT\\BOOTX64.EFI");
  std::vector<uint8_t> blob;
  agile_log::Put(blob, 0xFFE00000, 8);
  agile_log::Put(blob, 0x200000, 8);
  EXPECT_EQ(Decoded(0x80000008, blob)["blob_length"], 0x200000);
  // The newer form puts a description in front, one length byte and then that many characters,
  // followed by the same address and length as the older form.
  std::vector<uint8_t> blob2 = {4, 'P', 'E', 'I', 'F'};
  agile_log::Append(blob2, blob);
  const nlohmann::json described = Decoded(0x8000000A, blob2);
  EXPECT_EQ(described["blob_description"], "PEIF");
  EXPECT_EQ(described["blob_address"], "0xFFE00000");

  const std::vector<uint8_t> acpi = agile_log::Guid(0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
  std::vector<uint8_t> tables = {3, 'A', 'C', 'P'};
  agile_log::Put(tables, 1, 8);
  agile_log::Append(tables, acpi);
  agile_log::Put(tables, 0x7FB7E000, 8);
  const nlohmann::json handoff = Decoded(0x8000000B, tables);
  EXPECT_EQ(handoff["table_description"], "ACP");
  ASSERT_EQ(handoff["tables"].size(), 1u);
  EXPECT_EQ(handoff["tables"][0]["vendor_guid"], "8868e871-e4f1-11d3-bc22-0080c73c8881");
  EXPECT_EQ(handoff["tables"][0]["address"], "0x7FB7E000");
  // Dropping the length byte and the three characters of the description leaves exactly the older
  // layout: count, then GUID and address pairs.
  EXPECT_EQ(Decoded(0x80000009, std::vector<uint8_t>(tables.begin() + 4, tables.end()))["table_count"], 1);

  std::vector<uint8_t> gpt = agile_log::Text("EFI PART");
  gpt.resize(92, 0);
  // The partition entries that follow are stepped through by this size, so it must agree with the
  // 128 bytes each entry is resized to below.
  gpt[84] = 128;  // SizeOfPartitionEntry
  std::copy(acpi.begin(), acpi.end(), gpt.begin() + 56);  // DiskGUID
  // The 92-byte header is followed by an 8-byte count of partitions, then by the entries
  // themselves.
  agile_log::Put(gpt, 1, 8);
  // The entry's type GUID and unique GUID both reuse the ACPI one as filler; then come first and
  // last LBA and attributes, 56 bytes in all before the name.
  std::vector<uint8_t> entry = acpi;
  agile_log::Append(entry, acpi);
  agile_log::Put(entry, 2048, 8);
  agile_log::Put(entry, 4095, 8);
  agile_log::Put(entry, 0, 8);
  agile_log::Append(entry, agile_log::Utf16("EFI system"));
  // The zeros fill out the fixed-size name field, and the decoded name must end at the first of
  // them.
  entry.resize(128, 0);
  agile_log::Append(gpt, entry);
  const nlohmann::json partitions = Decoded(0x80000006, gpt);
  EXPECT_EQ(partitions["disk_guid"], "8868e871-e4f1-11d3-bc22-0080c73c8881");
  ASSERT_EQ(partitions["partitions"].size(), 1u);
  EXPECT_EQ(partitions["partitions"][0]["starting_lba"], 2048);
  EXPECT_EQ(partitions["partitions"][0]["name"], "EFI system");

  std::vector<uint8_t> spdm = agile_log::Text("SPDM Device Sec2");
  agile_log::Put(spdm, 2, 2);
  spdm.resize(24, 0);
  agile_log::Put(spdm, 1, 4);  // a PCI device
  const nlohmann::json device = Decoded(0x800000E1, spdm);
  EXPECT_EQ(device["version"], 2);
  EXPECT_EQ(device["device_type"], 1);
  EXPECT_EQ(device["summary"], "SPDM measurement of a PCI device");

  // Data that does not follow its layout is shown as it is, not decoded.
  std::vector<uint8_t> long_name = agile_log::SecureBootVariable(), long_data = long_name;
  // Byte 16, just after the GUID, is the low byte of the name length, and byte 24 that of the data
  // length. Eleven characters need 22 bytes, but 20 of name and 1 of data remain.
  long_name[16] = 11;  // one character more than there is
  long_data[24] = 2;   // one byte of data more than there is
  EXPECT_FALSE(DecodeEventData(0x80000001, long_name));
  EXPECT_FALSE(DecodeEventData(0x80000001, long_data));
  // The count follows the description's 4 bytes, so its low byte is at index 4.
  tables[4] = 2;  // two tables, one there
  EXPECT_FALSE(DecodeEventData(0x8000000B, tables));
  std::vector<uint8_t> no_end = agile_log::BootLoaderPath();
  no_end.resize(no_end.size() - 4);
  // The four bytes removed are the node that ends a device path. Without it the result is empty,
  // not the part that could be read.
  EXPECT_EQ(DevicePathText(no_end), "");
}

}  // namespace
}  // namespace tcgsim
