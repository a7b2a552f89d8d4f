/*
 * Splits a firmware event log into records and replays their digests into PCR values. DecodeLog
 * reads the first record in the TCG 1.2 layout; if it holds a valid header event, the declared
 * banks are stored in the log and the later records are read as crypto-agile ones against that
 * list. The readers return a reason instead of throwing, and decoding stops at the first damaged
 * record with the earlier ones kept. ReplayBanks then works on the decoded log alone. The
 * little-endian helpers at the end check no bounds, so callers test the remaining length first.
 */
#include "tools/log/log_decoder.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>

namespace tcgsim {

namespace {

// Free space reads as this where a PCR index would stand. It cannot clash with a real record,
// whose index is below kPcrCount.
constexpr uint32_t kEndMarker = 0xFFFFFFFF;

struct AlgorithmEntry {
  uint16_t id;
  uint16_t size;
  const char *name;
};

// ReadHeaderEvent holds declared digest sizes to this table, and AlgorithmName takes its names
// from it. An algorithm added here also needs a case in HashOf before ReplayBanks can compute its
// bank.
constexpr AlgorithmEntry kAlgorithms[] = {
    {0x0004, 20, "sha1"}, {0x000B, 32, "sha256"}, {0x000C, 48, "sha384"}, {0x000D, 64, "sha512"}, {0x0012, 32, "sm3_256"},
};

const EVP_MD *HashOf(uint16_t id) {
  switch (id) {
    case 0x0004: return EVP_sha1();
    case 0x000B: return EVP_sha256();
    case 0x000C: return EVP_sha384();
    case 0x000D: return EVP_sha512();
    case 0x0012: return EVP_sm3();
    default: return nullptr;
  }
}

bool StartsWith(const std::vector<uint8_t> &data, const char *signature) {
  // The terminating NUL is part of the comparison, so a longer string that merely begins with the
  // signature does not match.
  const size_t length = std::strlen(signature) + 1;
  return data.size() >= length && std::memcmp(data.data(), signature, length) == 0;
}

// A TCG 1.2 record at `at`, or a reason why there is none.
std::optional<std::string> ReadTcg12Record(const std::vector<uint8_t> &bytes, uint64_t at, LogRecord &record) {
  // Relies on `at` not being past the end, which DecodeLog's loop condition ensures; otherwise the
  // subtraction would wrap.
  const uint64_t left = bytes.size() - at;
  if (left < kRecordHeaderSize) return "a record header needs 32 bytes, " + std::to_string(left) + " are left";
  record.offset = at;
  record.pcr = Le32(bytes, at);
  record.event_type = Le32(bytes, at + 4);
  std::memcpy(record.digest.data(), bytes.data() + at + 8, record.digest.size());
  // The one digest is also stored as a bank entry, so ReplayBanks can treat both layouts alike.
  record.digests = {{kAlgSha1, Bytes(record.digest)}};
  const uint32_t data_size = Le32(bytes, at + 28);
  if (record.pcr >= kPcrCount)
    return "PCR index " + std::to_string(record.pcr) + " is not a PCR (0 to " + std::to_string(kPcrCount - 1) + ")";
  // Compared with what is left after the header rather than by adding to `at`, so a size near 4
  // GiB is caught without reading past the log.
  if (data_size > left - kRecordHeaderSize)
    return "its " + std::to_string(data_size) + " bytes of event data run past the end of the log (" +
           std::to_string(left - kRecordHeaderSize) + " bytes left)";
  record.data.assign(bytes.begin() + static_cast<long>(at + kRecordHeaderSize),
                     bytes.begin() + static_cast<long>(at + kRecordHeaderSize + data_size));
  return std::nullopt;
}

// A crypto-agile record at `at`: PCR, type, the digest list, the event data.
std::optional<std::string> ReadAgileRecord(const std::vector<uint8_t> &bytes, uint64_t at,
                                           const std::vector<Algorithm> &algorithms, LogRecord &record) {
  const uint64_t size = bytes.size();
  // Answers 0 for a position past the end instead of wrapping, so the checks below can pass any
  // position.
  auto left = [&](uint64_t from) { return from <= size ? size - from : 0; };
  if (left(at) < 12) return "a record header needs at least 12 bytes, " + std::to_string(left(at)) + " are left";
  record.offset = at;
  record.pcr = Le32(bytes, at);
  record.event_type = Le32(bytes, at + 4);
  const uint32_t count = Le32(bytes, at + 8);
  if (record.pcr >= kPcrCount)
    return "PCR index " + std::to_string(record.pcr) + " is not a PCR (0 to " + std::to_string(kPcrCount - 1) + ")";
  // Bounds the loop below by the number of declared banks, whatever count the record claims.
  if (count > algorithms.size())
    return "it carries " + std::to_string(count) + " digests; the header event declares " +
           std::to_string(algorithms.size()) + " banks";
  uint64_t p = at + 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (left(p) < 2) return "digest " + std::to_string(i + 1) + " runs past the end of the log";
    const uint16_t id = Le16(bytes, p);
    const Algorithm *algorithm = nullptr;
    for (const Algorithm &a : algorithms)
      if (a.id == id) algorithm = &a;
    // A record does not carry its digest sizes, so an undeclared algorithm leaves no way to find
    // the next digest and the record has to be given up.
    if (algorithm == nullptr) return "digest algorithm " + AlgorithmName(id) + " is not declared in the header event";
    if (left(p + 2) < algorithm->digest_size)
      return "its " + AlgorithmName(id) + " digest runs past the end of the log";
    BankDigest digest{id, std::vector<uint8_t>(bytes.begin() + static_cast<long>(p + 2),
                                                bytes.begin() + static_cast<long>(p + 2 + algorithm->digest_size))};
    // Fits the 20-byte array because ReadHeaderEvent refuses a header that gives SHA-1 any other
    // size.
    if (id == kAlgSha1) std::copy(digest.bytes.begin(), digest.bytes.end(), record.digest.begin());
    record.digests.push_back(std::move(digest));
    p += 2 + algorithm->digest_size;
  }
  if (left(p) < 4) return "its event size runs past the end of the log";
  const uint32_t data_size = Le32(bytes, p);
  p += 4;
  if (data_size > left(p))
    return "its " + std::to_string(data_size) + " bytes of event data run past the end of the log (" +
           std::to_string(left(p)) + " bytes left)";
  record.data.assign(bytes.begin() + static_cast<long>(p), bytes.begin() + static_cast<long>(p + data_size));
  return std::nullopt;
}

// Must count exactly the bytes ReadAgileRecord consumes, since DecodeLog steps by it: 12 before
// the digests, 4 for the event size, and 2 plus the digest for each bank. With SHA-1 and SHA-256
// that is 16 + 22 + 34 = 72 bytes plus the data.
uint64_t AgileRecordSize(const LogRecord &record) {
  uint64_t size = 16 + record.data.size();
  for (const BankDigest &d : record.digests) size += 2 + d.bytes.size();
  return size;
}

// The header event's data: the banks and the header fields, or why it cannot be used.
std::optional<std::string> ReadHeaderEvent(const std::vector<uint8_t> &data, DecodedLog &log) {
  if (data.size() < 28) return "the header event is " + std::to_string(data.size()) + " bytes, too short";
  AgileLogHeader id;
  id.platform_class = Le32(data, 16);
  id.version_minor = data[20];
  id.version_major = data[21];
  id.errata = data[22];
  id.uintn_size = data[23];
  const uint32_t count = Le32(data, 24);
  // Each bank entry takes 4 bytes after the 28 fixed ones; dividing the room keeps a large count
  // from overflowing. For 36 bytes of data the most is 2.
  if (count == 0 || count > (data.size() - 28) / 4)
    return "the header event declares " + std::to_string(count) + " banks, which its " +
           std::to_string(data.size()) + " bytes cannot hold";
  std::vector<Algorithm> algorithms;
  uint64_t p = 28;
  for (uint32_t i = 0; i < count; ++i, p += 4) {
    const Algorithm a{Le16(data, p), Le16(data, p + 2)};
    // Only known algorithms have a size to compare. An unknown one keeps its declared size, so its
    // digests can still be stepped over and stored.
    for (const AlgorithmEntry &known : kAlgorithms)
      if (known.id == a.id && known.size != a.digest_size)
        return "the header event gives " + AlgorithmName(a.id) + " " + std::to_string(a.digest_size) +
               "-byte digests; they are " + std::to_string(known.size);
    // 64 bytes is also the longest digest in the table above.
    if (a.digest_size == 0 || a.digest_size > 64)
      return "the header event gives " + AlgorithmName(a.id) + " a digest size of " + std::to_string(a.digest_size);
    algorithms.push_back(a);
  }
  // One length byte follows the banks, then that many bytes of vendor information. With two banks
  // the length byte is at 28 + 8 = 36, so the data needs at least 37 bytes.
  if (p >= data.size() || data.size() - p - 1 < data[p]) return "the header event's vendor information runs past it";
  id.vendor_info.assign(data.begin() + static_cast<long>(p + 1), data.begin() + static_cast<long>(p + 1 + data[p]));
  // The log is changed only after every check has passed, so a refused header leaves its SHA-1
  // default in place.
  log.algorithms = algorithms;
  log.header = id;
  return std::nullopt;
}

struct EventTypeEntry {
  uint32_t value;
  const char *name;
};

// TCG PC Client event types for TPM 1.2, and the EFI ones.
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
    {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {0x80000002, "EV_EFI_VARIABLE_BOOT"},
    {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {0x80000006, "EV_EFI_GPT_EVENT"},
    {0x80000007, "EV_EFI_ACTION"},
    {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {0x80000009, "EV_EFI_HANDOFF_TABLES"},
    {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
};

}  // namespace

DecodedLog DecodeLog(const std::vector<uint8_t> &bytes) {
  DecodedLog log;
  uint64_t at = 0;
  const uint64_t size = bytes.size();
  while (at < size) {
    // Checked before a record is read, since the free space would otherwise be reported as damage
    // for its impossible PCR index.
    if (size - at >= 4 && Le32(bytes, at) == kEndMarker) {
      log.end_marker = true;
      break;
    }
    LogRecord record;
    std::optional<std::string> damage = log.format == LogFormat::CryptoAgile
                                            ? ReadAgileRecord(bytes, at, log.algorithms, record)
                                            : ReadTcg12Record(bytes, at, record);
    // Only the record at offset 0 can switch the layout; the same signature later in the log is an
    // ordinary event.
    if (!damage && at == 0 && record.event_type == kEvNoAction && StartsWith(record.data, kHeaderEventSignature)) {
      damage = ReadHeaderEvent(record.data, log);
      if (!damage) log.format = LogFormat::CryptoAgile;
    }
    if (damage) {
      log.damage = {at, *damage};
      break;
    }
    // The header record was read in the TCG 1.2 layout although the format has already changed,
    // hence the test for offset 0. With 37 bytes of data it puts the next record at 32 + 37 = 69.
    // The size must be taken before the record is moved away below.
    at += log.format == LogFormat::CryptoAgile && at != 0 ? AgileRecordSize(record) : kRecordHeaderSize + record.data.size();
    log.records.push_back(std::move(record));
  }
  log.bytes_used = at;  // the marker, the damaged record or the end
  return log;
}

std::map<uint16_t, PcrValues> ReplayBanks(const DecodedLog &log) {
  std::map<uint16_t, PcrValues> banks;
  const bool agile = log.format == LogFormat::CryptoAgile;
  for (const Algorithm &algorithm : log.algorithms) {
    const EVP_MD *hash = HashOf(algorithm.id);
    // Without a hash the bank cannot be replayed; its digests remain in the records.
    if (hash == nullptr) continue;
    PcrValues &pcrs = banks[algorithm.id];
    // Starts as zeros and is made afresh for each bank, because its length is the bank's digest
    // size.
    std::vector<uint8_t> pcr0_start(algorithm.digest_size, 0);
    for (const LogRecord &record : log.records) {
      if (agile && record.event_type == kEvNoAction) {
        if (StartsWith(record.data, kStartupLocalitySignature) && record.data.size() >= 17)
          pcr0_start.back() = record.data[16];
        continue;
      }
      for (const BankDigest &digest : record.digests) {
        if (digest.algorithm != algorithm.id) continue;
        // Inserts the start value only on a PCR's first digest and otherwise returns the running
        // value. A PCR that no record extends is therefore absent from the map.
        auto [it, fresh] = pcrs.try_emplace(record.pcr, record.pcr == 0 ? pcr0_start
                                                                        : std::vector<uint8_t>(algorithm.digest_size, 0));
        // The old value is copied out first, because its own vector then receives the new hash.
        std::vector<uint8_t> both = it->second;
        both.insert(both.end(), digest.bytes.begin(), digest.bytes.end());
        unsigned length = 0;
        // EVP_Digest needs room for the largest hash; the resize afterwards cuts the value to the
        // length it reports.
        it->second.assign(EVP_MAX_MD_SIZE, 0);
        EVP_Digest(both.data(), both.size(), it->second.data(), &length, hash, nullptr);
        it->second.resize(length);
      }
    }
  }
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
  // toupper takes an int that must be in unsigned char range, so a negative char has to be cast
  // first.
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const EventTypeEntry &entry : kEventTypes) {
    // "ipl" becomes "IPL" and matches through the added prefix, giving 0x0D. The number that
    // EventTypeName prints for an unknown type is not accepted here.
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

// The order matters: the old value comes first, and the 40 joined bytes are hashed. This is SHA-1
// only; ReplayBanks does the same step for any bank.
Digest Extend(const Digest &old, const Digest &digest) {
  std::vector<uint8_t> both(old.begin(), old.end());
  both.insert(both.end(), digest.begin(), digest.end());
  return Sha1(both);
}

std::vector<uint8_t> Bytes(const Digest &digest) { return std::vector<uint8_t>(digest.begin(), digest.end()); }

// Writes the TCG 1.2 layout that ReadTcg12Record reads, from `digest` alone; the entries in
// `digests` are not written. 5 bytes of data give a 37-byte record.
std::vector<uint8_t> EncodeRecord(const LogRecord &record) {
  std::vector<uint8_t> bytes;
  PutLe32(bytes, record.pcr);
  PutLe32(bytes, record.event_type);
  bytes.insert(bytes.end(), record.digest.begin(), record.digest.end());
  PutLe32(bytes, static_cast<uint32_t>(record.data.size()));
  bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  return bytes;
}

uint16_t Le16(const std::vector<uint8_t> &bytes, uint64_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint64_t Le64(const std::vector<uint8_t> &bytes, uint64_t at) {
  // The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return Le32(bytes, at) | uint64_t{Le32(bytes, at + 4)} << 32;
}

uint32_t Le32(const std::vector<uint8_t> &bytes, uint64_t at) {
  // The casts keep the top byte out of the sign bit of an int, which bytes are promoted to.
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t> &bytes, uint32_t value) {
  // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace tcgsim
