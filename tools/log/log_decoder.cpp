#include "tools/log/log_decoder.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr uint32_t kEndMarker = 0xFFFFFFFF;
// Bytes read at a time; a record longer than this grows the buffer only as its bytes arrive.
constexpr uint64_t kChunk = 1 << 20;

struct AlgorithmEntry {
  uint16_t id;
  uint16_t size;
  const char *name;
};

constexpr AlgorithmEntry kAlgorithms[] = {
    {0x0004, 20, "sha1"},     {0x000B, 32, "sha256"},   {0x000C, 48, "sha384"},   {0x000D, 64, "sha512"},
    {0x0012, 32, "sm3_256"},  {0x0027, 32, "sha3_256"}, {0x0028, 48, "sha3_384"}, {0x0029, 64, "sha3_512"},
};

const EVP_MD *HashOf(uint16_t id) {
  switch (id) {
    case 0x0004: return EVP_sha1();
    case 0x000B: return EVP_sha256();
    case 0x000C: return EVP_sha384();
    case 0x000D: return EVP_sha512();
    case 0x0012: return EVP_sm3();
    case 0x0027: return EVP_sha3_256();
    case 0x0028: return EVP_sha3_384();
    case 0x0029: return EVP_sha3_512();
    default: return nullptr;
  }
}

// `size` bytes hashed with `hash` equal `digest`.
bool HashIs(const EVP_MD *hash, const uint8_t *bytes, size_t size, const std::vector<uint8_t> &digest) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes, size, out, &length, hash, nullptr);
  return length == digest.size() && std::memcmp(out, digest.data(), length) == 0;
}

bool StartsWith(const std::vector<uint8_t> &data, const char *signature) {
  const size_t length = std::strlen(signature) + 1;
  return data.size() >= length && std::memcmp(data.data(), signature, length) == 0;
}

bool AllZero(const std::vector<uint8_t> &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string PcrRangeReason(uint32_t pcr) {
  return "PCR index " + std::to_string(pcr) + " is not a PCR (0 to " + std::to_string(kPcrCount - 1) + ")";
}

constexpr uint32_t kEvSeparator = 0x04, kEvAction = 0x05, kEvSCrtmVersion = 0x08, kEvOmitBootDeviceEvents = 0x12;
constexpr uint32_t kEvEfiVariableDriverConfig = 0x80000001, kEvEfiVariableBoot = 0x80000002,
                   kEvEfiGptEvent = 0x80000006, kEvEfiAction = 0x80000007, kEvEfiVariableBoot2 = 0x8000000C,
                   kEvEfiVariableAuthority = 0x800000E0;

struct EventTypeEntry {
  uint32_t value;
  const char *name;
};

// The TCG PC Client event types: those of TCG 1.2 BIOS logs and the EFI ones.
constexpr EventTypeEntry kEventTypes[] = {
    {0x00, "EV_PREBOOT_CERT"},
    {0x01, "EV_POST_CODE"},
    {0x02, "EV_UNUSED"},
    {0x03, "EV_NO_ACTION"},
    {0x04, "EV_SEPARATOR"},
    {0x05, "EV_ACTION"},
    {0x06, "EV_EVENT_TAG"},
    {0x07, "EV_S_CRTM_CONTENTS"},
    {0x08, "EV_S_CRTM_VERSION"},
    {0x09, "EV_CPU_MICROCODE"},
    {0x0A, "EV_PLATFORM_CONFIG_FLAGS"},
    {0x0B, "EV_TABLE_OF_DEVICES"},
    {0x0C, "EV_COMPACT_HASH"},
    {0x0D, "EV_IPL"},
    {0x0E, "EV_IPL_PARTITION_DATA"},
    {0x0F, "EV_NONHOST_CODE"},
    {0x10, "EV_NONHOST_CONFIG"},
    {0x11, "EV_NONHOST_INFO"},
    {0x12, "EV_OMIT_BOOT_DEVICE_EVENTS"},
    {0x13, "EV_POST_CODE2"},
    {0x80000000, "EV_EFI_EVENT_BASE"},
    {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {0x80000002, "EV_EFI_VARIABLE_BOOT"},
    {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {0x80000006, "EV_EFI_GPT_EVENT"},
    {0x80000007, "EV_EFI_ACTION"},
    {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {0x80000009, "EV_EFI_HANDOFF_TABLES"},
    {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
    {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
    {0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
    {0x8000000D, "EV_EFI_GPT_EVENT2"},
    {0x80000010, "EV_EFI_HCRTM_EVENT"},
    {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
    {0x800000E1, "EV_EFI_SPDM_FIRMWARE_BLOB"},
    {0x800000E2, "EV_EFI_SPDM_FIRMWARE_CONFIG"},
    {0x800000E3, "EV_EFI_SPDM_DEVICE_POLICY"},
    {0x800000E4, "EV_EFI_SPDM_DEVICE_AUTHORITY"},
};

}  // namespace

size_t MemorySource::Read(uint8_t *to, size_t size) {
  const size_t count = std::min(size, size_ - at_);
  if (count == 0) return 0;  // an empty vector's data() may be null
  std::memcpy(to, bytes_ + at_, count);
  at_ += count;
  return count;
}

FileSource::FileSource(const std::string &path) : fd_(STDIN_FILENO), name_(path == "-" ? "standard input" : path) {
  if (path != "-") fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw InputError(name_ + ": cannot be opened: " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (fd_ != STDIN_FILENO) close(fd_);
    throw InputError(name_ + ": is a directory, not a file");
  }
}

FileSource::~FileSource() {
  if (fd_ != STDIN_FILENO) close(fd_);
}

size_t FileSource::Read(uint8_t *to, size_t size) {
  for (;;) {
    const ssize_t n = read(fd_, to, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw InputError(name_ + ": cannot be read: " + std::strerror(errno));
  }
}

bool LogReader::Have(uint64_t count) {
  while (filled_ - start_ < count) {
    if (eof_) return false;
    if (start_ > 0) {  // keep only the current record's bytes
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      base_ += start_;
      filled_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - filled_ < kChunk) buffer_.resize(filled_ + kChunk);
    const size_t got = source_.Read(buffer_.data() + filled_, buffer_.size() - filled_);
    if (got == 0) eof_ = true;
    filled_ += got;
  }
  return true;
}

void LogReader::Fail(uint64_t offset, std::string reason) {
  summary_.damage = LogDamage{offset, std::move(reason)};
  done_ = true;
  do start_ = filled_;  // the rest is only counted
  while (Have(1));
}

void LogReader::EndIn(uint8_t padding, LogEnd end) {
  const uint64_t from = base_ + start_;
  summary_.end = end;
  do {
    for (uint64_t i = 0; i < Left(); ++i) {
      if (*At(i) == padding) continue;
      const uint64_t bad = base_ + start_ + i;
      const std::string what =
          end == LogEnd::FreeSpace
              ? "the log ends at offset " + std::to_string(from) +
                    " (a PCR index of 0xFFFFFFFF, free space from there on), but byte " + std::to_string(bad) + " is " +
                    Hex8(*At(i)) + ", not 0xFF: bytes behind the end are no free space"
              : "the record at offset " + std::to_string(from) +
                    " reads as zero padding (PCR 0, event type 0, no event data: where the Linux kernel's reader "
                    "stops), but byte " + std::to_string(bad) + " is " + Hex8(*At(i)) + ": bytes behind it are no padding";
      Fail(bad, what);
      return;
    }
    start_ = filled_;
  } while (Have(1));
  done_ = true;
}

// A TCG 1.2 record (and the crypto-agile log's first), or why there is none.
std::optional<std::string> LogReader::ReadTcg12Record() {
  if (!Have(kRecordHeaderSize)) return "a record header needs 32 bytes, " + std::to_string(Left()) + " are left";
  record_.pcr = Le32(At(0));
  record_.event_type = Le32(At(4));
  std::memcpy(record_.digest.data(), At(8), record_.digest.size());
  record_.digests.resize(1);
  record_.digests[0].algorithm = kAlgSha1;
  record_.digests[0].bytes.assign(At(8), At(28));
  const uint32_t data_size = Le32(At(28));
  if (record_.pcr >= kPcrCount) return PcrRangeReason(record_.pcr);
  if (!Have(kRecordHeaderSize + data_size))
    return "its " + std::to_string(data_size) + " bytes of event data run past the end of the log (" +
           std::to_string(Left() - kRecordHeaderSize) + " bytes left)";
  record_.data.assign(At(kRecordHeaderSize), At(kRecordHeaderSize + data_size));
  return std::nullopt;
}

// A crypto-agile record: PCR, type, the digest list, the event data.
std::optional<std::string> LogReader::ReadAgileRecord() {
  if (!Have(12)) return "a record header needs at least 12 bytes, " + std::to_string(Left()) + " are left";
  record_.pcr = Le32(At(0));
  record_.event_type = Le32(At(4));
  const uint32_t count = Le32(At(8));
  const std::vector<Algorithm> &banks = summary_.algorithms;
  if (record_.pcr >= kPcrCount) return PcrRangeReason(record_.pcr);
  if (count > banks.size())
    return "it carries " + std::to_string(count) + " digests; the header event declares " + std::to_string(banks.size()) +
           " banks";
  record_.digest = Digest{};
  record_.digests.resize(count);
  uint64_t p = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (!Have(p + 2)) return "digest " + std::to_string(i + 1) + " runs past the end of the log";
    const uint16_t id = Le16(At(p));
    const auto algorithm = std::find_if(banks.begin(), banks.end(), [&](const Algorithm &a) { return a.id == id; });
    if (algorithm == banks.end()) return "digest algorithm " + AlgorithmName(id) + " is not declared in the header event";
    for (uint32_t j = 0; j < i; ++j)
      if (record_.digests[j].algorithm == id) return "it carries two " + AlgorithmName(id) + " digests";
    if (!Have(p + 2 + algorithm->digest_size)) return "its " + AlgorithmName(id) + " digest runs past the end of the log";
    record_.digests[i].algorithm = id;
    record_.digests[i].bytes.assign(At(p + 2), At(p + 2 + algorithm->digest_size));
    if (id == kAlgSha1) std::memcpy(record_.digest.data(), At(p + 2), record_.digest.size());
    p += 2 + algorithm->digest_size;
  }
  if (!Have(p + 4)) return "its event size runs past the end of the log";
  const uint32_t data_size = Le32(At(p));
  p += 4;
  if (!Have(p + data_size))
    return "its " + std::to_string(data_size) + " bytes of event data run past the end of the log (" +
           std::to_string(Left() - p) + " bytes left)";
  record_.data.assign(At(p), At(p + data_size));
  record_.missing_banks.clear();
  for (const Algorithm &a : banks)
    if (std::none_of(record_.digests.begin(), record_.digests.end(), [&](const BankDigest &d) { return d.algorithm == a.id; }))
      record_.missing_banks.push_back(a.id);
  return std::nullopt;
}

// The header event's data: the banks and the header fields, or why they cannot be used.
std::optional<std::string> LogReader::ReadHeaderEvent() {
  const std::vector<uint8_t> &data = record_.data;
  if (data.size() < 28) return "it is " + std::to_string(data.size()) + " bytes, too short";
  AgileLogHeader id;
  id.platform_class = Le32(data, 16);
  id.version_minor = data[20];
  id.version_major = data[21];
  id.errata = data[22];
  id.uintn_size = data[23];
  const uint32_t count = Le32(data, 24);
  if (count == 0 || count > (data.size() - 28) / 4)
    return "it declares " + std::to_string(count) + " banks, which its " + std::to_string(data.size()) +
           " bytes cannot hold";
  std::vector<Algorithm> algorithms;
  uint64_t p = 28;
  for (uint32_t i = 0; i < count; ++i, p += 4) {
    const Algorithm a{Le16(data, p), Le16(data, p + 2)};
    for (const AlgorithmEntry &known : kAlgorithms)
      if (known.id == a.id && known.size != a.digest_size)
        return "it gives " + AlgorithmName(a.id) + " " + std::to_string(a.digest_size) + "-byte digests; they are " +
               std::to_string(known.size);
    if (a.digest_size == 0 || a.digest_size > 64)
      return "it gives " + AlgorithmName(a.id) + " a digest size of " + std::to_string(a.digest_size);
    for (const Algorithm &before : algorithms)
      if (before.id == a.id) return "it declares " + AlgorithmName(a.id) + " twice";
    algorithms.push_back(a);
  }
  if (p >= data.size() || data.size() - p - 1 < data[p]) return "its vendor information runs past it";
  id.vendor_info.assign(data.begin() + static_cast<long>(p + 1), data.begin() + static_cast<long>(p + 1 + data[p]));
  summary_.algorithms = algorithms;
  summary_.header = id;
  return std::nullopt;
}

// The digest against the rule of the record's type.
void LogReader::Check(LogRecord &record) {
  record.mismatched_banks.clear();
  const DigestRule rule = DigestRuleOf(record.event_type);
  if (rule == DigestRule::None) return;
  const std::vector<uint8_t> &data = record.data;
  for (const BankDigest &d : record.digests) {
    const EVP_MD *hash = HashOf(d.algorithm);
    bool matches = true;
    if (rule == DigestRule::Zeros) {
      matches = AllZero(d.bytes);
    } else if (hash != nullptr) {
      matches = HashIs(hash, data.data(), data.size(), d.bytes);
      if (!matches && rule == DigestRule::VariableOrEventData && data.size() >= 32) {
        const uint64_t name_chars = Le64(data, 16), value_size = Le64(data, 24);
        if (name_chars <= (data.size() - 32) / 2 && value_size == data.size() - 32 - 2 * name_chars)
          matches = HashIs(hash, data.data() + 32 + 2 * name_chars, value_size, d.bytes);
      }
    }
    if (!matches) record.mismatched_banks.push_back(d.algorithm);
  }
}

const LogRecord *LogReader::Next() {
  if (done_) return nullptr;
  const uint64_t at = base_ + start_;
  summary_.bytes_used = at;
  summary_.size = base_ + filled_;
  if (!Have(1)) {
    done_ = true;
    summary_.size = base_ + filled_;
    return nullptr;
  }
  if (Have(4) && Le32(At(0)) == kEndMarker) {
    EndIn(0xFF, LogEnd::FreeSpace);
    summary_.size = base_ + filled_;
    return nullptr;
  }
  record_.offset = at;
  record_.missing_banks.clear();
  record_.data.clear();
  Have(8);
  const bool zero_head = std::all_of(At(0), At(std::min<uint64_t>(8, Left())), [](uint8_t b) { return b == 0; });
  const bool agile = summary_.format == LogFormat::CryptoAgile;
  std::optional<std::string> damage = agile ? ReadAgileRecord() : ReadTcg12Record();
  // The crypto-agile log's first record: known by its signature, even when damaged.
  const bool header = at == 0 && !damage && record_.pcr == 0 && record_.event_type == kEvNoAction &&
                      StartsWith(record_.data, kHeaderEventSignature);
  if (header) {
    summary_.format = LogFormat::CryptoAgile;
    summary_.algorithms.clear();
    if (std::optional<std::string> bad = ReadHeaderEvent()) damage = "the header event is damaged: " + *bad;
  } else if (at == 0 && damage && Have(kRecordHeaderSize + 16) && Le32(At(0)) == 0 && Le32(At(4)) == kEvNoAction &&
             std::memcmp(At(kRecordHeaderSize), kHeaderEventSignature, 16) == 0) {
    summary_.format = LogFormat::CryptoAgile;
    summary_.algorithms.clear();
    damage = "the header event is damaged: " + *damage;
  }
  // PCR 0, event type 0 and no event data: where the Linux kernel's reader
  // stops. Zero padding when all of the rest is zeros.
  if (zero_head && !header && (damage || record_.data.empty())) {
    EndIn(0x00, LogEnd::ZeroPadding);
    summary_.size = base_ + filled_;
    return nullptr;
  }
  if (damage) {
    Fail(at, *damage);
    summary_.size = base_ + filled_;
    return nullptr;
  }
  uint64_t length = kRecordHeaderSize + record_.data.size();
  if (agile) {
    length = 16 + record_.data.size();
    for (const BankDigest &d : record_.digests) length += 2 + d.bytes.size();
  }
  Check(record_);
  ++summary_.record_count;
  if (!record_.mismatched_banks.empty()) ++summary_.digest_mismatches;
  if (!record_.missing_banks.empty()) ++summary_.records_missing_banks;
  start_ += length;
  summary_.bytes_used = base_ + start_;
  return &record_;
}

DigestRule DigestRuleOf(uint32_t event_type) {
  switch (event_type) {
    case kEvNoAction:
      return DigestRule::Zeros;
    case kEvSeparator:
    case kEvAction:
    case kEvSCrtmVersion:
    case kEvOmitBootDeviceEvents:
    case kEvEfiVariableDriverConfig:
    case kEvEfiVariableBoot2:
    case kEvEfiVariableAuthority:
    case kEvEfiGptEvent:
    case kEvEfiAction:
      return DigestRule::EventData;
    case kEvEfiVariableBoot:
      return DigestRule::VariableOrEventData;
    default:
      return DigestRule::None;
  }
}

std::string DigestRuleText(DigestRule rule) {
  switch (rule) {
    case DigestRule::EventData: return "the hash of the event data";
    case DigestRule::VariableOrEventData: return "the hash of the variable's data or of the event data";
    case DigestRule::Zeros: return "zeros (an EV_NO_ACTION record is never extended)";
    case DigestRule::None: break;
  }
  return "";
}

DecodedLog DecodeLog(const std::vector<uint8_t> &bytes) {
  MemorySource source(bytes);
  LogReader reader(source);
  DecodedLog log;
  while (const LogRecord *record = reader.Next()) log.records.push_back(*record);
  static_cast<LogSummary &>(log) = reader.summary();
  return log;
}

bool CanHash(uint16_t id) { return HashOf(id) != nullptr; }

void Replayer::Add(const LogSummary &log, const LogRecord &record) {
  if (record.event_type == kEvNoAction) {
    if (log.format == LogFormat::CryptoAgile && StartsWith(record.data, kStartupLocalitySignature) &&
        record.data.size() >= 17)
      startup_locality_ = record.data[16];
    return;
  }
  const uint32_t bit = uint32_t{1} << record.pcr;
  for (const Algorithm &algorithm : log.algorithms) {
    const EVP_MD *hash = HashOf(algorithm.id);
    if (hash == nullptr) continue;
    Pcrs &pcrs = banks_[algorithm.id];
    std::array<uint8_t, 64> &value = pcrs.values[record.pcr];
    const size_t size = algorithm.digest_size;
    if ((pcrs.touched & bit) == 0) {
      value.fill(0);
      if (record.pcr == 0) value[size - 1] = startup_locality_;
      pcrs.touched |= bit;
    }
    const auto digest = std::find_if(record.digests.begin(), record.digests.end(),
                                     [&](const BankDigest &d) { return d.algorithm == algorithm.id; });
    if (digest == record.digests.end()) {
      pcrs.incomplete |= bit;
      continue;
    }
    uint8_t both[128];
    std::memcpy(both, value.data(), size);
    std::memcpy(both + size, digest->bytes.data(), size);
    unsigned length = 0;
    EVP_Digest(both, 2 * size, value.data(), &length, hash, nullptr);
  }
}

std::vector<ReplayedBank> Replayer::Banks(const LogSummary &log) const {
  std::vector<ReplayedBank> out;
  for (const Algorithm &algorithm : log.algorithms) {
    ReplayedBank bank;
    bank.algorithm = algorithm.id;
    bank.replayed = CanHash(algorithm.id);
    if (const auto pcrs = banks_.find(algorithm.id); pcrs != banks_.end()) {
      for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr)
        if ((pcrs->second.touched >> pcr & 1) != 0)
          bank.pcrs[pcr].assign(pcrs->second.values[pcr].begin(), pcrs->second.values[pcr].begin() + algorithm.digest_size);
      bank.incomplete_pcrs = pcrs->second.incomplete;
    }
    out.push_back(std::move(bank));
  }
  return out;
}

std::map<uint16_t, PcrValues> ReplayBanks(const DecodedLog &log) {
  Replayer replayer;
  for (const LogRecord &record : log.records) replayer.Add(log, record);
  std::map<uint16_t, PcrValues> banks;
  for (ReplayedBank &bank : replayer.Banks(log))
    if (bank.replayed) banks[bank.algorithm] = std::move(bank.pcrs);
  return banks;
}

std::string AlgorithmName(uint16_t id) {
  for (const AlgorithmEntry &entry : kAlgorithms)
    if (entry.id == id) return entry.name;
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04X", id);
  return text;
}

std::string EventTypeName(uint32_t type) {
  for (const EventTypeEntry &entry : kEventTypes) {
    if (entry.value == type) return entry.name;
  }
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", type);
  return text;
}

std::optional<uint32_t> EventTypeFromName(const std::string &text) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const EventTypeEntry &entry : kEventTypes) {
    if (upper == entry.name || "EV_" + upper == entry.name) return entry.value;
  }
  return std::nullopt;
}

std::string EventTypeNames() {
  std::string names;
  for (const EventTypeEntry &entry : kEventTypes) names += (names.empty() ? "" : ", ") + std::string(entry.name);
  return names;
}

Digest Sha1(const std::vector<uint8_t> &bytes) {
  Digest digest{};
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Digest Extend(const Digest &old, const Digest &digest) {
  std::vector<uint8_t> both(old.begin(), old.end());
  both.insert(both.end(), digest.begin(), digest.end());
  return Sha1(both);
}

std::vector<uint8_t> Bytes(const Digest &digest) { return std::vector<uint8_t>(digest.begin(), digest.end()); }

std::vector<uint8_t> EncodeRecord(const LogRecord &record) {
  std::vector<uint8_t> bytes;
  PutLe32(bytes, record.pcr);
  PutLe32(bytes, record.event_type);
  bytes.insert(bytes.end(), record.digest.begin(), record.digest.end());
  PutLe32(bytes, static_cast<uint32_t>(record.data.size()));
  bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  return bytes;
}

uint16_t Le16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t Le32(const uint8_t *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
uint64_t Le64(const uint8_t *b) { return Le32(b) | uint64_t{Le32(b + 4)} << 32; }

uint16_t Le16(const std::vector<uint8_t> &bytes, uint64_t at) { return Le16(bytes.data() + at); }
uint32_t Le32(const std::vector<uint8_t> &bytes, uint64_t at) { return Le32(bytes.data() + at); }
uint64_t Le64(const std::vector<uint8_t> &bytes, uint64_t at) { return Le64(bytes.data() + at); }

void PutLe32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace tcgsim
