// Reading an event log as a verifier does, record by record from a stream of
// bytes, so that a log of any size is read in the memory of one record: TCG
// 1.2 (one SHA-1 digest per record) or crypto-agile (a digest per bank, the
// banks declared by the header event), ending at the end of the bytes, at
// free space (0xFF from a 0xFFFFFFFF PCR index on) or at zero padding; and
// the PCR values a replay of the records gives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tcgsim {

using Digest = std::array<uint8_t, 20>;

inline constexpr uint32_t kPcrCount = 24;  // a TPM 1.2 has PCRs 0 to 23
inline constexpr uint64_t kRecordHeaderSize = 32;
inline constexpr uint16_t kAlgSha1 = 0x0004;
inline constexpr uint32_t kEvNoAction = 0x03;

// The two layouts a log comes in: TCG 1.2 (one SHA-1 digest per record) and
// the crypto-agile one of TPM 2.0 firmware (a digest per bank, the banks
// declared by the header event in a first TCG 1.2-shaped record).
enum class LogFormat { Tcg12, CryptoAgile };

struct BankDigest {
  uint16_t algorithm = kAlgSha1;
  std::vector<uint8_t> bytes;
};

struct LogRecord {
  uint64_t offset = 0;  // from the start of the log
  uint32_t pcr = 0;
  uint32_t event_type = 0;
  Digest digest{};  // the SHA-1 digest (zeros when a crypto-agile record has none)
  std::vector<BankDigest> digests;  // every bank's digest, in the record's order
  std::vector<uint8_t> data;
  // Banks the header event declares of which the record carries no digest.
  std::vector<uint16_t> missing_banks;
  // Where the TCG PC Client rules make the digest that of the event data
  // (DigestRuleOf), the banks whose digest is not.
  std::vector<uint16_t> mismatched_banks;
};

// What a record's digest is, where the TCG PC Client rules tie it to what the record carries.
enum class DigestRule {
  None,               // of something the record only describes (code, tables, a disk)
  EventData,          // the hash of the event data
  VariableOrEventData,  // EV_EFI_VARIABLE_BOOT: of the variable's data, or (as later firmware does) of the event data
  Zeros,              // EV_NO_ACTION: never extended, the digest is zeros
};
DigestRule DigestRuleOf(uint32_t event_type);
// "the hash of the event data", for the report of a mismatch.
std::string DigestRuleText(DigestRule rule);

struct Algorithm {
  uint16_t id = kAlgSha1;
  uint16_t digest_size = 20;
};

// The signatures that open the data of a crypto-agile log's EV_NO_ACTION
// events, as TCG PC Client firmware writes them (16 bytes with the NUL).
inline constexpr char kHeaderEventSignature[] = "Spec ID Event03";
inline constexpr char kStartupLocalitySignature[] = "StartupLocality";

// The fields of the crypto-agile log's header event.
struct AgileLogHeader {
  uint32_t platform_class = 0;
  uint8_t version_major = 0, version_minor = 0, errata = 0, uintn_size = 0;
  std::vector<uint8_t> vendor_info;
};

// How the records end: at the end of the bytes, at free space (a 0xFFFFFFFF
// PCR index and 0xFF to the end, a log area's unused part), or at zero
// padding (zeros from a record of PCR 0, event type 0 and no event data on,
// where the Linux kernel's reader stops, to the end).
enum class LogEnd { Bytes, FreeSpace, ZeroPadding };

struct LogDamage {
  uint64_t offset;
  std::string reason;
};

// What is known of a log as it is read: the format and banks from the first
// record on, the rest once the records end.
struct LogSummary {
  LogFormat format = LogFormat::Tcg12;
  std::vector<Algorithm> algorithms = {Algorithm{}};  // the banks the log carries
  std::optional<AgileLogHeader> header;               // crypto-agile logs with a sound header event
  uint64_t size = 0;                                  // every byte read
  uint64_t bytes_used = 0;                            // bytes the records take: where the next one would go
  LogEnd end = LogEnd::Bytes;
  // The first bytes that are no record (or no padding), and why; the records before them stand.
  std::optional<LogDamage> damage;
  uint64_t record_count = 0;
  uint64_t digest_mismatches = 0;      // records with mismatched_banks
  uint64_t records_missing_banks = 0;  // records with missing_banks
};

// Where a log's bytes come from, front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` further bytes into `to`; 0 at the end.
  virtual size_t Read(uint8_t *to, size_t size) = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
  explicit MemorySource(const std::vector<uint8_t> &bytes) : MemorySource(bytes.data(), bytes.size()) {}
  size_t Read(uint8_t *to, size_t size) override;

 private:
  const uint8_t *bytes_;
  size_t size_, at_ = 0;
};

// A file, a pipe or "-" for standard input, read to its end; one that cannot
// be opened or read is an InputError naming it.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string &path);
  ~FileSource() override;
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;
  size_t Read(uint8_t *to, size_t size) override;
  const std::string &name() const { return name_; }  // "standard input" for "-"

 private:
  int fd_;
  std::string name_;
};

// The records of a log one at a time; only the current one is kept.
class LogReader {
 public:
  explicit LogReader(ByteSource &source) : source_(source) {}
  // The next record, or nullptr once the records end; summary() then says how.
  const LogRecord *Next();
  const LogSummary &summary() const { return summary_; }

 private:
  bool Have(uint64_t count);  // `count` bytes from the record's start are in the buffer
  const uint8_t *At(uint64_t k) const { return buffer_.data() + start_ + k; }
  uint64_t Left() const { return filled_ - start_; }  // once Have has failed: the bytes the input had
  std::optional<std::string> ReadTcg12Record();
  std::optional<std::string> ReadAgileRecord();
  std::optional<std::string> ReadHeaderEvent();
  void EndIn(uint8_t padding, LogEnd end);  // the rest must be `padding` bytes
  void Fail(uint64_t offset, std::string reason);
  void Check(LogRecord &record);

  ByteSource &source_;
  std::vector<uint8_t> buffer_;
  uint64_t base_ = 0;  // the log offset of buffer_[0]
  uint64_t start_ = 0, filled_ = 0;
  bool eof_ = false, done_ = false;
  LogRecord record_;
  LogSummary summary_;
};

struct DecodedLog : LogSummary {
  std::vector<LogRecord> records;
};

// The whole log at once, for logs read from memory and for tests.
DecodedLog DecodeLog(const std::vector<uint8_t> &bytes);

// Whether this program can hash `id` (and so replay and check its bank).
bool CanHash(uint16_t id);

// PCR values replayed in log order: each PCR from its start value (all zeros;
// PCR 0 from the locality a crypto-agile log's StartupLocality event gives),
// extended with each record's digest of the bank. EV_NO_ACTION records are
// never extended, in either format: the TCG PC Client rules log them for
// information only.
using PcrValues = std::map<uint32_t, std::vector<uint8_t>>;

struct ReplayedBank {
  uint16_t algorithm = kAlgSha1;
  bool replayed = false;  // false: an algorithm this program cannot hash
  PcrValues pcrs;
  // PCRs one of whose records carries no digest of this bank: their value is not the firmware's.
  uint32_t incomplete_pcrs = 0;  // bit n: PCR n
};

class Replayer {
 public:
  void Add(const LogSummary &log, const LogRecord &record);
  // Every bank the log declares, in its order.
  std::vector<ReplayedBank> Banks(const LogSummary &log) const;

 private:
  struct Pcrs {
    std::array<std::array<uint8_t, 64>, kPcrCount> values{};
    uint32_t touched = 0, incomplete = 0;
  };
  std::map<uint16_t, Pcrs> banks_;
  uint8_t startup_locality_ = 0;
};

// The replayed banks of a whole log; a bank this program cannot hash is absent.
std::map<uint16_t, PcrValues> ReplayBanks(const DecodedLog &log);

// "sha1", "sha256"; an unknown algorithm as "0x0042".
std::string AlgorithmName(uint16_t id);

// "EV_IPL"; an unknown type as its number.
std::string EventTypeName(uint32_t type);
// A name (in any case, "EV_" optional) or nullopt.
std::optional<uint32_t> EventTypeFromName(const std::string &text);
// Every event type name, for a message that lists them.
std::string EventTypeNames();

Digest Sha1(const std::vector<uint8_t> &bytes);
// SHA-1(old || digest), what TPM_Extend makes of a PCR.
Digest Extend(const Digest &old, const Digest &digest);
std::vector<uint8_t> Bytes(const Digest &digest);

// One record in the log's own layout (header, then data).
std::vector<uint8_t> EncodeRecord(const LogRecord &record);

// The log's byte order (little-endian), also that of the interface's blocks.
uint16_t Le16(const std::vector<uint8_t> &bytes, uint64_t at);
uint32_t Le32(const std::vector<uint8_t> &bytes, uint64_t at);
uint64_t Le64(const std::vector<uint8_t> &bytes, uint64_t at);
uint16_t Le16(const uint8_t *bytes);
uint32_t Le32(const uint8_t *bytes);
uint64_t Le64(const uint8_t *bytes);
void PutLe32(std::vector<uint8_t> &bytes, uint32_t value);

}  // namespace tcgsim
