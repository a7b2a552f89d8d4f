// Reading a TCG 1.2 event log as a verifier does: the records back to back,
// either exactly as long as the log or inside a whole log area whose free
// part reads 0xFF, and the SHA-1 PCR values a replay of them gives.
#pragma once

#include <array>
#include <cstdint>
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
};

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

struct DecodedLog {
  LogFormat format = LogFormat::Tcg12;
  std::vector<Algorithm> algorithms = {Algorithm{}};  // the banks the log carries
  std::optional<AgileLogHeader> header;               // crypto-agile logs
  std::vector<LogRecord> records;
  // Bytes the records take: where the next one would go.
  uint64_t bytes_used = 0;
  // The log ended at a 0xFFFFFFFF PCR index (free space of an area), not at the end of the bytes.
  bool end_marker = false;
  // The first record that cannot be read, and why; records holds those before it.
  struct Damage {
    uint64_t offset;
    std::string reason;
  };
  std::optional<Damage> damage;
};

DecodedLog DecodeLog(const std::vector<uint8_t> &bytes);

// PCR values per bank, replayed in log order: each PCR from its start value
// (all zeros; PCR 0 from the locality a StartupLocality event gives), extended
// with each record's digest of that bank. EV_NO_ACTION records of a
// crypto-agile log are not extended. A bank whose hash is unknown is absent.
using PcrValues = std::map<uint32_t, std::vector<uint8_t>>;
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
void PutLe32(std::vector<uint8_t> &bytes, uint32_t value);

}  // namespace tcgsim
